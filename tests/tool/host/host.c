/*
 * A minimal host of the installed library: decodes a packet stream file and
 * writes the PCM and the last picture, so a test can compare them with the
 * tool's. Usage: host STREAM WIDTH HEIGHT PCM-OUT PICTURE-OUT
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnel/tarnel.h>

/* Loads the whole packet stream into memory, steps through it by the length in each header, and
   writes the PCM as it is decoded. The picture is written once, from what the last Decode left in
   the shared output struct. The library calls run Initial, Create, Decode per packet, Release,
   Cleanup. */
static unsigned char* readAll(const char* path, long* size) {
    FILE* file = fopen(path, "rb");
    unsigned char* bytes;
    if (!file) return NULL;
    fseek(file, 0, SEEK_END);
    *size = ftell(file);
    rewind(file);
    /* The extra byte keeps the request above zero for an empty file, where malloc(0) may return
       NULL and pass for a failed read. */
    bytes = malloc((size_t)*size + 1);
    if (bytes && fread(bytes, 1, (size_t)*size, file) != (size_t)*size) {
        free(bytes);
        bytes = NULL;
    }
    fclose(file);
    return bytes;
}

int main(int argc, char** argv) {
    long size = 0, offset = 0;
    int32_t handle, dimensions[2];
    int packets = 0, rejected = 0;
    long pcmBytes = 0;
    DecodeOutput out;
    unsigned char* stream;
    FILE *pcm, *picture;

    if (argc != 6) {
        fprintf(stderr, "usage: host STREAM WIDTH HEIGHT PCM-OUT PICTURE-OUT\n");
        return 2;
    }
    stream = readAll(argv[1], &size);
    dimensions[0] = atoi(argv[2]);
    dimensions[1] = atoi(argv[3]);
    if (!stream || Initial() != kTarnelOk || Create(&handle, dimensions) != kTarnelOk) {
        fprintf(stderr, "host: cannot read %s or create a decoder\n", argv[1]);
        return 1;
    }
    pcm = fopen(argv[4], "wb");
    picture = fopen(argv[5], "wb");
    if (!pcm || !picture) return 1;
    /* With no packets the loop never fills this, so the null picture skips the write and the size
       prints as 0x0. */
    memset(&out, 0, sizeof out);
    while (offset + kPacketHeaderBytes <= size) {
        MediaPacketHeader header;
        memcpy(&header, stream + offset, sizeof header);
        /* A zero length would repeat the same packet forever, and one past the end means a cut
           packet; either ends the walk. */
        if (header.length < kPacketHeaderBytes || offset + header.length > size) break;
        Decode(handle, stream + offset, header.length, &out);
        if (!out.picture) ++rejected;
        fwrite(out.pcm, 1, (size_t)out.pcmBytes, pcm);
        pcmBytes += out.pcmBytes;
        offset += header.length;
        ++packets;
    }
    if (out.picture) fwrite(out.picture, 1, (size_t)out.pictureSize, picture);
    printf("packets %d rejected %d pcm-bytes %ld picture %dx%d\n", packets, rejected, pcmBytes, out.width, out.height);
    fclose(pcm);
    fclose(picture);
    Release(handle);
    Cleanup();
    free(stream);
    return 0;
}
