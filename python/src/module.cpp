// tarnel._tarnel: the native half of the Python module. Decoding goes
// through the library's Decode and the stream layer; the GIL is released
// around every read and decode.
#include <algorithm>
#include <atomic>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <md5.h>

#include "colour.h"
#include "picture_arrays.h"
#include "stream/audio_codec.h"
#include "stream/frame_table.h"
#include "stream/wall_clock.h"
#include "stream/stream_info.h"
#include "stream/video_check.h"
#include "stream_decoding.h"

namespace py = pybind11;

namespace tarnel::python {
namespace {

// Arrays that view an instance's buffers keep what holds them alive.
py::capsule keepAlive(std::shared_ptr<const void> buffers) {
    // A shared_ptr cannot be a capsule's payload itself, so a heap copy of it is; the capsule's
    // destructor deletes that copy when the last array based on the capsule goes, and this drops
    // the reference to the buffers.
    return py::capsule(new std::shared_ptr<const void>(std::move(buffers)),
                       [](void* owner) { delete static_cast<std::shared_ptr<const void>*>(owner); });
}

// A picture size Python asks for; ValueError for one the library refuses.
PictureSize decoderSize(int width, int height) {
    // Runs before a decoder is built, so a bad size costs no instance. pybind11 turns
    // std::invalid_argument into Python's ValueError, with the refusal's text as its message.
    PictureSize size{width, height};
    if (size.refusal()) throw std::invalid_argument(*size.refusal());
    return size;
}

// An array over memory it does not own. Passing `base` makes pybind11 point at `data` and hold a
// reference to `base`; without one it would copy the data. `data` must therefore stay valid for as
// long as `base` lives.
template <typename T>
py::array_t<T> readOnlyView(std::vector<py::ssize_t> shape, const T* data, py::handle base) {
    py::array_t<T> view(std::move(shape), data, base);
    // numpy marks such an array writable by default, and a write from Python would land in the
    // decoder's own buffers.
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// The picture (None without one) and the PCM, shaped by arrayLayout.
struct Arrays {
    // Stays None when the step has no picture, so a caller can tell that from an empty array.
    py::object picture = py::none();
    py::array_t<int16_t> pcm;
};

// `buffers` holds what `output` points at.
Arrays outputArrays(const DecodeOutput& output, PictureSize size, const std::shared_ptr<const void>& buffers,
                    bool copy) {
    // With `copy` the arrays own their memory and outlive any later decode. Without it they point
    // into the decoder's buffers: `buffers` keeps that memory allocated, but the next decode may
    // change what it holds. Creates Python objects on both paths, so the GIL must be held.
    const ArrayLayout layout = arrayLayout(output, size);
    const std::vector<py::ssize_t> pictureShape(layout.pictureShape.begin(), layout.pictureShape.end());
    const py::ssize_t samples = py::ssize_t(layout.samples);
    Arrays arrays;
    if (copy) {
        // Stays null without a picture; the layout then has zero picture bytes and copyArrays does
        // not touch the pointer.
        uint8_t* picture = nullptr;
        if (output.picture) {
            py::array_t<uint8_t> array(pictureShape);
            picture = array.mutable_data();
            arrays.picture = std::move(array);
        }
        arrays.pcm = py::array_t<int16_t>(samples);
        copyArrays(output, layout, picture, arrays.pcm.mutable_data());
        return arrays;
    }
    // One capsule serves both arrays, so either of them alone is enough to keep the buffers
    // allocated.
    py::capsule base = keepAlive(buffers);
    if (output.picture) arrays.picture = readOnlyView(pictureShape, output.picture, base);
    // An empty view still needs an address to point at, so with zero samples output.pcm is not
    // used, whatever it holds. The variable is static because the array keeps the address after
    // this call.
    static const int16_t noSamples = 0;
    arrays.pcm = readOnlyView<int16_t>({samples}, samples ? output.pcm : &noSamples, base);
    return arrays;
}

// tarnel.Decoder's instance: decode() answers (picture, pcm, tag, rejected).
class Instance {
public:
    // decoderSize throws before make_shared runs, so LibraryDecoder is only made with a size that
    // passed the check.
    Instance(int width, int height) : instance_(std::make_shared<LibraryDecoder>(decoderSize(width, height))) {}

    // Starts with the GIL to inspect the packet, decodes without it, and takes it back to build
    // the arrays. The order of the locals matters: destructors run in reverse, so the GIL is given
    // up, then the lock, then the GIL is regained before `instance` and `bytes` are released.
    // Releasing a buffer_info needs the GIL.
    py::tuple decode(const py::buffer& packet, bool copy) {
        py::buffer_info bytes = packet.request();
        // The decoder gets a bare pointer and a length, so each element must be one byte and
        // directly follow the one before. A memoryview sliced with [::2] has stride 2 and is
        // refused, as is a uint16 array with its itemsize of 2.
        if (bytes.itemsize != 1 || bytes.ndim != 1 || bytes.strides[0] != 1)
            throw py::type_error("a packet is contiguous bytes: bytes, bytearray, memoryview or a uint8 array");
        // A reference of this call's own: once the GIL is released, another thread may call
        // close(), which then only drops the member and leaves the running decode its instance.
        std::shared_ptr<LibraryDecoder> instance = open();
        py::gil_scoped_release unlocked;
        // Copies are made before another thread's decode can overwrite the
        // buffers. Lock, then GIL: no thread waits for the lock holding the GIL.
        std::lock_guard<std::mutex> lock(lock_);
        DecodeOutput output = instance->decode(static_cast<const uint8_t*>(bytes.ptr), size_t(bytes.size));
        // lock_ is still held here, so `output` still describes this packet while outputArrays
        // copies or wraps it.
        py::gil_scoped_acquire locked;
        Arrays arrays = outputArrays(output, instance->size(), instance, copy);
        // A decode that gives no picture is what Python sees as rejected; PCM and tag are returned
        // either way.
        return py::make_tuple(arrays.picture, arrays.pcm, output.tag, output.picture == nullptr);
    }

    // Drops only this object's reference. A decode in progress and arrays made without copying
    // hold their own, so the memory goes with the last of them. Closing twice does no harm.
    void close() { instance_.reset(); }
    bool closed() const { return !instance_; }
    // Lets Python tell whether a view is still current: a number that differs from the one noted
    // when the view was made means the buffers have been reused. A closed decoder answers 0.
    uint64_t generation() const { return instance_ ? instance_->decodes() : 0; }

private:
    // Guards each use that needs the decoder, so that a call after close() raises ValueError and
    // does not follow a null pointer.
    const std::shared_ptr<LibraryDecoder>& open() const {
        if (!instance_) throw py::value_error("the decoder is closed");
        return instance_;
    }
    std::shared_ptr<LibraryDecoder> instance_;
    std::mutex lock_;  // calls on one instance must not overlap
};

// One packet, and what `tarnel info` tells about it once asked.
class PacketObject {
public:
    // `vol` is the header known before this packet, as VolContext::follow returns it. It is stored
    // because the description is made later, when the context may have moved on to later packets.
    PacketObject(std::shared_ptr<const Packet> packet, std::optional<m4v::VolHeader> vol)
        : packet_(std::move(packet)), vol_(std::move(vol)) {}

    const Packet& packet() const { return *packet_; }
    const PacketHeader& header() const { return packet_->header; }
    bool hasChunks() const { return header().leadingChunks != 0 || header().trailingChunks != 0; }
    // Scans the payload on first use and keeps the result, so iterating over packets does not pay
    // for it. It fills the cache and so is not const, which is why the properties that call it
    // take a non-const PacketObject.
    const PacketDescription& description() {
        if (!description_) description_ = describePacket(*packet_, vol_);
        return *description_;
    }

private:
    std::shared_ptr<const Packet> packet_;
    std::optional<m4v::VolHeader> vol_;
    std::optional<PacketDescription> description_;
};

// follow() advances the context, so this must be called once for each packet and in file order. It
// also creates a Python object and needs the GIL.
py::object packetObject(const std::shared_ptr<const Packet>& packet, VolContext& context) {
    return py::cast(PacketObject(packet, context.follow(*packet)));
}

// One dict for each damaged range. "packet" is the index of the packet that comes after the
// damage, and "message" puts the display name before the source's description.
py::list damageList(const std::vector<tarnel::DamagedRange>& ranges, const PacketSource& source) {
    py::list list;
    for (const tarnel::DamagedRange& range : ranges)
        list.append(py::dict(py::arg("packet") = range.nextPacketIndex, py::arg("offset") = range.offset,
                             py::arg("length") = range.length, py::arg("reason") = range.reason,
                             py::arg("message") = source.displayName() + ": " + source.describe(range)));
    return list;
}

// The packets of a file, read but not decoded.
class PacketIterator {
public:
    PacketIterator(const std::string& path, const std::string& displayName, bool strict)
        : source_(path, displayName, strict) {}

    py::object next() {
        // A new Packet for each step: the Python object shares its ownership, so packets kept in a
        // list do not overwrite one another.
        auto packet = std::make_shared<Packet>();
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(lock_);  // then the GIL, as Instance::decode
        // Reading may block on the file, so it runs without the GIL; lock_ alone keeps two Python
        // threads from moving the reader at the same time.
        bool more = source_.next(*packet);
        py::gil_scoped_acquire locked;
        // pybind11 turns this into StopIteration, which ends a Python for loop. It is thrown
        // before packetObject, so the unfilled packet does not reach the VOL context.
        if (!more) throw py::stop_iteration();
        // Still under lock_, so packets pass through the VOL context in the order they were read.
        return packetObject(packet, volContext_);
    }
    py::list damage() const { return damageList(source_.damage(), source_); }

private:
    PacketSource source_;
    VolContext volContext_;
    std::mutex lock_;  // next() runs without the GIL
    std::atomic<uint64_t> steps_{0};
};

// A picture time as (ticks, ticks per second).
py::object timeTuple(const std::optional<tarnel::StreamTime>& time) {
    // ticks / resolution is the time in seconds: (50, 25) is 2 s. The pair keeps it exact where a
    // float might round.
    if (!time) return py::none();
    return py::make_tuple(time->ticks, time->resolution);
}

// A file decoded packet by packet: next() answers (packet, index, rejected,
// new_picture, corrupted, time, duration, picture, pcm, tag, part,
// video_damage), or None
// at the end; part is (packet, width, height) when a picture size takes over
// at this step (the first included), else None; video_damage: what saw
// damage inside the packet's video (the tool's words), or None.
class Stream {
public:
    // Building the FileDecoding already reads the first packet, so a file without packets fails
    // here and not at the first next(). The arguments are C++ values by now, which is what allows
    // the GIL to be released for the rest.
    Stream(const std::string& path, const std::string& displayName, std::optional<std::pair<int, int>> size,
           bool strict, std::vector<size_t> damagedByLibavcodec, unsigned threads) {
        std::optional<PictureSize> pictureSize;
        if (size) pictureSize = decoderSize(size->first, size->second);
        py::gil_scoped_release unlocked;
        // FileDecoding looks packets up in this list by binary search, which gives wrong answers
        // on an unsorted one.
        std::sort(damagedByLibavcodec.begin(), damagedByLibavcodec.end());
        decoding_ = std::make_shared<FileDecoding>(std::make_unique<PacketSource>(path, displayName, strict),
                                                   pictureSize, std::move(damagedByLibavcodec), threads);
    }

    py::object next(bool copy) {
        // Kept alive by this reference should close() come meanwhile.
        std::shared_ptr<FileDecoding> decoding = open();
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(lock_);  // then the GIL, as Instance::decode
        DecodedStep step;
        bool more = decoding->next(step);
        // A part is reported with the first step after it took over; a step starts at most one.
        std::optional<FileDecoding::PicturePart> part;
        // pictureParts() only needs comparing by length: with one part reported and two present,
        // the second has just taken over and goes out with this step. This is read before lock_ is
        // given up, so each part is reported once.
        if (decoding->pictureParts().size() > partsReported_) {
            part = decoding->pictureParts().back();
            partsReported_ = decoding->pictureParts().size();
        }
        py::gil_scoped_acquire locked;
        // The end does not count as a step: generation() stays as it was, and views from the last
        // step remain current.
        if (!more) return py::none();
        ++steps_;
        py::object packet = step.packet ? packetObject(step.packet, volContext_) : py::none();
        // step.buffers, not the FileDecoding, is what the views keep alive, so they outlast
        // close() and a change to another instance. Python objects are declared after `locked` so
        // that they are destroyed while the GIL is still held.
        Arrays arrays = outputArrays(step.output, decoding->size(), step.buffers, copy);
        py::object newPart = py::none();
        if (part) newPart = py::make_tuple(part->packet, part->size.width, part->size.height);
        return py::make_tuple(packet, step.index, step.rejected, step.newPicture, step.corrupted, timeTuple(step.time),
                              timeTuple(step.duration), arrays.picture, arrays.pcm, step.output.tag, newPart,
                              step.videoDamageSeenBy ? py::object(py::str(step.videoDamageSeenBy)) : py::none());
    }

    void close() { decoding_.reset(); }
    bool closed() const { return !decoding_; }
    // Each step may reuse the buffers of the instance it came from, or of a
    // new one after a size change: views are valid for one step.
    uint64_t generation() const { return decoding_ ? steps_.load() : 0; }
    std::pair<int, int> size() const { return {open()->size().width, open()->size().height}; }
    py::list damage() const { return damageList(open()->damage(), open()->source()); }

private:
    // For calls that need an open stream: after close() they raise ValueError. next() copies the
    // result into a shared_ptr of its own before it releases the GIL.
    const std::shared_ptr<FileDecoding>& open() const {
        if (!decoding_) throw py::value_error("the stream is closed");
        return decoding_;
    }
    std::shared_ptr<FileDecoding> decoding_;
    VolContext volContext_;
    std::mutex lock_;  // next() runs without the GIL
    std::atomic<uint64_t> steps_{0};
    size_t partsReported_ = 0;  // under lock_
};

// `tarnel frames`' rows of the file: (index, packet, offset, vop, pts,
// wallclock, bytes, corrupted, md5), the wall clock from `start` (ISO text)
// or the file name read with `startFromName`.
py::list frameRows(const std::string& path, const std::string& displayName, const std::optional<std::string>& start,
                   const std::optional<std::string>& startFromName) {
    // Stays unset when neither option is given, and the wallclock column is then None. If both are
    // given, both must parse, and the start from the file name replaces the other.
    std::optional<WallTime> wallStart;
    if (start && !(wallStart = parseWallTime(*start)))
        throw std::invalid_argument("start " + *start + ": give a date and time, 2026-12-23T10:00:00[+01:00]");
    if (startFromName && !(wallStart = tarnel::startFromName(displayName, *startFromName)))
        throw std::invalid_argument(displayName + ": its name does not match start_from_name " + *startFromName);
    // The rows are collected as plain C++ values, since the loop that fills them runs without the
    // GIL and may not create Python objects.
    struct Row {
        FrameRow frame;
        std::optional<std::string> wallclock;
        std::string md5;
    };
    std::vector<Row> rows;
    {
        // Covers the whole decoding and hashing loop; the end of this block takes the GIL back
        // before the list is built.
        py::gil_scoped_release unlocked;
        // Reads in Recover mode, takes each size from the video itself, and decodes with a single
        // thread and no list of damaged packets.
        FileDecoding decoding(std::make_unique<PacketSource>(path, displayName, false), std::nullopt, {}, 1);
        FrameTable table;
        DecodedStep step;
        while (decoding.next(step)) {
            // Not each step yields a frame; those that do not are left out of the rows and are not
            // hashed.
            std::optional<FrameRow> frame = table.follow(step);
            if (!frame) continue;
            MD5_CTX md5;
            MD5Init(&md5);
            // Hashes the I420 bytes of the picture: 640x480 gives 640 * 480 * 3 / 2 = 460800
            // bytes. This must happen before the next step, which may reuse the buffer.
            MD5Update(&md5, step.output.picture, size_t(step.output.width) * step.output.height * 3 / 2);
            char hex[MD5_DIGEST_STRING_LENGTH];
            std::optional<std::string> wallclock;
            // pts is scaled by a million and rounded to the nearest whole number before it is
            // added to the start: 0.04 adds 40000. Plain truncation could lose one where the
            // product falls just below a whole number.
            if (wallStart) wallclock = isoText(wallStart->plus(int64_t(std::llround(frame->pts * 1e6))));
            rows.push_back({*frame, wallclock, MD5End(&md5, hex)});
        }
    }
    py::list list;
    for (const Row& row : rows)
        list.append(py::make_tuple(row.frame.index, row.frame.packet, row.frame.offset, std::string(1, row.frame.vop),
                                   row.frame.pts, row.wallclock, row.frame.bytes, row.frame.corrupted, row.md5));
    return list;
}

// The start a file's name gives with strptime's directives, as ISO text, or None.
std::optional<std::string> startFromNameText(const std::string& path, const std::string& format) {
    std::optional<WallTime> start = tarnel::startFromName(path, format);
    return start ? std::optional<std::string>(isoText(*start)) : std::nullopt;
}

// `tarnel info --json`'s report of the file, as its text; without
// `decodeVideo`, from the packets' headers alone.
std::string infoJson(const std::string& path, const std::string& displayName, bool strict, bool decodeVideo) {
    // Held to the end: nothing below touches Python, and the report becomes a Python string only
    // after the return, with the GIL back.
    py::gil_scoped_release unlocked;
    PacketReader reader(path, strict ? ReadMode::Strict : ReadMode::Recover);
    InfoPass pass;
    pass.name = displayName;
    // Without this callback the pass has no way to decode video. The lambda captures locals by
    // reference, which holds because writeInfoJson runs within this call.
    if (decodeVideo) {
        pass.decode = [&](PacketReader& packets, const std::function<void(const Packet&, bool)>& each) {
            // `seenBy` narrows from a pointer to a bool: null means no damage was seen in the
            // packet, and which check saw it is dropped here.
            decodeEachPacket(packets, displayName,
                             [&](const Packet& packet, const char* seenBy) { each(packet, seenBy); });
        };
    }
    std::string report;
    writeInfoJson(reader, pass, [&](const std::string& text) { report += text; });
    return report;
}

// The array type makes pybind11 convert other layouts and element types to contiguous uint8 first.
// convertI420ToRgb24 relies on that, as it finds the planes by offset from a single pointer.
py::array_t<uint8_t> i420ToRgb24(const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& i420,
                                 bool exact) {
    // ndim is tested first because shape(1) throws on an array with fewer dimensions, and the
    // caller would miss the message below.
    std::optional<PictureSize> size = i420.ndim() == 2 ? i420ArraySize(i420.shape(0), i420.shape(1)) : std::nullopt;
    if (!size)
        throw py::value_error("an I420 picture is a (height * 3 / 2, width) array with even width and height");
    const int width = size->width, height = size->height;
    // The array is allocated and both pointers are fetched while the GIL is held; the conversion
    // then works on raw memory alone. `i420` and `rgb` stay referenced here throughout.
    py::array_t<uint8_t> rgb({py::ssize_t(height), py::ssize_t(width), py::ssize_t(3)});
    const uint8_t* source = i420.data();
    uint8_t* target = rgb.mutable_data();
    {
        py::gil_scoped_release unlocked;
        convertI420ToRgb24(source, width, height, target, exact);
    }
    return rgb;
}

}  // namespace
}  // namespace tarnel::python

PYBIND11_MODULE(_tarnel, module) {
    using namespace tarnel::python;
    module.doc() = "Native half of the tarnel module: library instances, packet reading and decoding.";
    // Derives from ValueError in Python, so code that catches ValueError also catches a
    // StreamError.
    py::register_exception<tarnel::StreamError>(module, "StreamError", PyExc_ValueError);

    // The bound methods release the GIL themselves. A call guard around a whole method would not
    // do, since they need the GIL to read arguments and to build results.
    py::class_<Instance>(module, "Instance")
        .def(py::init<int, int>(), py::arg("width"), py::arg("height"))
        .def("decode", &Instance::decode, py::arg("packet"), py::arg("copy"))
        .def("close", &Instance::close)
        .def_property_readonly("closed", &Instance::closed)
        .def_property_readonly("generation", &Instance::generation);

    // Has no constructor for Python: packets come from PacketIterator and Stream. The first
    // properties read stored header fields, while vop_types, problem and audio_samples trigger the
    // payload scan on first use.
    py::class_<PacketObject>(module, "Packet", "One media packet with its header fields.")
        .def_property_readonly("index", [](const PacketObject& p) { return p.packet().index; })
        .def_property_readonly("offset", [](const PacketObject& p) { return p.packet().offset; })
        .def_property_readonly("length", [](const PacketObject& p) { return p.header().length; })
        .def_property_readonly("tag", [](const PacketObject& p) { return p.header().tag; })
        .def_property_readonly("layout", [](const PacketObject& p) { return p.header().layout; })
        .def_property_readonly("prefixed", [](const PacketObject& p) { return p.header().prefixed(); })
        .def_property_readonly("video_length", [](const PacketObject& p) { return p.header().videoLength; })
        .def_property_readonly("leading_chunks", [](const PacketObject& p) { return p.header().leadingChunks; })
        .def_property_readonly("trailing_chunks", [](const PacketObject& p) { return p.header().trailingChunks; })
        .def_property_readonly("chunk_size", [](const PacketObject& p) { return p.header().chunkSize; })
        .def_property_readonly("audio_codec_code", [](const PacketObject& p) { return p.header().audioCodec; })
        .def_property_readonly("audio_codec",
                               [](const PacketObject& p) -> std::optional<std::string> {
                                   // A packet without chunks carries no audio, so its codec code
                                   // names nothing and the answer is None; audio_codec_code still
                                   // gives the raw value.
                                   if (!p.hasChunks()) return std::nullopt;
                                   return tarnel::audioCodecLabel(p.header().audioCodec);
                               })
        .def_property_readonly("vop_types", [](PacketObject& p) { return p.description().vopTypes; })
        .def_property_readonly("problem", [](PacketObject& p) { return p.description().problem; })
        .def_property_readonly("audio_samples", [](PacketObject& p) { return p.description().audioSamples; })
        .def_property_readonly("data",
                               [](const PacketObject& p) {
                                   // Makes a copy that Python owns. The explicit size matters,
                                   // since packet bytes may contain zeros.
                                   const auto& bytes = p.packet().bytes;
                                   return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                               })
        .def("__repr__", [](const PacketObject& p) {
            return "<tarnel.Packet " + std::to_string(p.packet().index) + ": " + std::to_string(p.header().length) +
                   " bytes at " + std::to_string(p.packet().offset) + ">";
        });

    // Its own iterator, so it makes a single pass: a second loop goes on where the first stopped.
    py::class_<PacketIterator>(module, "PacketIterator")
        .def(py::init<const std::string&, const std::string&, bool>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PacketIterator::next)
        .def_property_readonly("damage", &PacketIterator::damage);

    py::class_<Stream>(module, "Stream")
        .def(py::init<const std::string&, const std::string&, std::optional<std::pair<int, int>>, bool,
                      std::vector<size_t>, unsigned>())
        .def("next", &Stream::next, py::arg("copy"))
        .def("close", &Stream::close)
        .def_property_readonly("closed", &Stream::closed)
        .def_property_readonly("generation", &Stream::generation)
        .def_property_readonly("size", &Stream::size)
        .def_property_readonly("damage", &Stream::damage);

    module.def("decoding_threads", &tarnel::decodingThreads, py::arg("requested"),
               "Instances a decoding asked for `requested` (0: the CPUs the process may use) runs at once.");
    module.def("info_json", &infoJson, py::arg("path"), py::arg("name"), py::arg("strict"),
               py::arg("decode_video") = true,
               "What `tarnel info --json` prints for the file, naming it `name`; with decode_video=False from "
               "the packets' headers alone, no damage inside the video seen.");
    module.def("i420_to_rgb24", &i420ToRgb24, py::arg("i420"), py::arg("exact") = false,
               "A (height * 3 / 2, width) I420 array as a new (height, width, 3) RGB array: libswscale's fast "
               "conversion, or with exact=True its bit-exact one.");
    module.def("frame_rows", &frameRows, py::arg("path"), py::arg("name"), py::arg("start"), py::arg("start_from_name"),
               "The rows `tarnel frames` prints for the file, naming it `name`.");
    module.def("start_from_name", &startFromNameText, py::arg("path"), py::arg("format"),
               "The wall-clock start the file's name gives with strptime's directives, as ISO text, or None.");
    module.def("audio_codec",
               [](uint8_t code) -> std::optional<std::pair<std::string, int>> {
                   // A null result means the code is unknown and becomes None; the name is copied
                   // into a string for Python.
                   const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByCode(code);
                   if (!codec) return std::nullopt;
                   return std::make_pair(std::string(codec->name), codec->sampleRate);
               },
               py::arg("code"), "(name, sample rate) of an audio codec code, or None without a decoder for it.");
    module.attr("SEEN_BY_THE_DECODER") = tarnel::kSeenByTheDecoder;
    module.def("video_damage_message", &tarnel::describeVideoDamage, py::arg("packet"), py::arg("seen_by"),
               "How the tool reports damaged video in a packet, after the file's name.");

    py::class_<tarnel::VideoErrorCheck>(module, "VideoCheck",
                                        "libavcodec's second look at the video for damage inside packets.")
        .def(py::init<>())
        .def("add",
             [](tarnel::VideoErrorCheck& check, size_t packet, const py::bytes& video, bool holdsIntra) {
                 // The view points into the bytes object without a copy and is taken while the GIL
                 // is held. bytes objects are immutable, so other Python threads cannot change the
                 // data while add() reads it.
                 std::string_view bytes = video;  // the caller's object keeps it
                 py::gil_scoped_release unlocked;
                 check.add(packet, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), holdsIntra);
             },
             py::arg("packet"), py::arg("video"), py::arg("holds_intra"))
        .def("finish", &tarnel::VideoErrorCheck::finish)
        .def_property_readonly("damaged", &tarnel::VideoErrorCheck::damaged);
    module.def("audio_codec_code",
               [](const std::string& name) -> std::optional<uint8_t> {
                   const tarnel::AudioCodecInfo* codec = tarnel::audioCodecByName(name);
                   if (!codec) return std::nullopt;
                   return codec->code;
               },
               py::arg("name"), "The code of the audio codec the tool calls `name`, or None.");
    module.def("first_audio_codec", &tarnel::firstAudioCodec, py::arg("path"),
               "The codec code of the file's first packet that carries audio, reading headers only.");
}
