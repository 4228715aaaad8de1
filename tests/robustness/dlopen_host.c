/* The allocation failure sweep in a C host that loads the library with
 * dlopen, so that the C++ runtime arrives with it, at run time. Each
 * allocation of the process's first Create, and then of its first Decode,
 * fails in turn, each in a process of its own (forked after dlopen and
 * Initial, so that every one is the first): once alone, once with every
 * call after it failing too. Every failure must give its documented
 * outcome and none may end the process.
 * Usage: dlopen_host LIBRARY PACKET_FILE (a Layer II stream, packet 0 a
 * VOL and an I-VOP behind one chunk) */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "robustness/alloc_harness_c.h"
#include "tarnel/tarnel.h"

enum { kPackets = 3, kMaxCalls = 100000 };

/* What a child reports in its exit status. */
enum Outcome {
    kWrongOutcome = 1,
    kTarnelCallFailed = 10,   /* documented outcome of a failed Tarnel allocation */
    kXvidcoreCallFailed = 11, /* documented outcome of a failed xvidcore allocation */
    kNoSuchCall = 12          /* the operation makes fewer allocation calls */
};

static struct {
    int32_t (*initial)(void);
    int32_t (*create)(int32_t*, const int32_t*);
    int32_t (*decode)(int32_t, const uint8_t*, int32_t, DecodeOutput*);
} tarnel;

static const int32_t kSize[2] = {352, 288};
static uint8_t* packets[kPackets];
static int32_t packetBytes[kPackets];

#define EXPECT(condition)                                                        \
    do {                                                                         \
        if (!(condition)) {                                                      \
            fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition); \
            return kWrongOutcome;                                                \
        }                                                                        \
    } while (0)

static int32_t littleEndian32(const uint8_t* bytes) {
    return (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                     (uint32_t)bytes[3] << 24);
}

static int readPackets(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return 0;
    int ok = 1;
    for (int i = 0; i < kPackets && ok; ++i) {
        uint8_t header[kPacketHeaderBytes];
        ok = fread(header, 1, sizeof header, file) == sizeof header;
        const int32_t length = ok ? littleEndian32(header + 4) : 0;
        ok = ok && length >= kPacketHeaderBytes && length <= kMaxPacketLength;
        packets[i] = ok ? malloc((size_t)length) : NULL;
        ok = ok && packets[i] != NULL;
        if (!ok) break;
        memcpy(packets[i], header, sizeof header);
        ok = fread(packets[i] + sizeof header, 1, (size_t)length - sizeof header, file) ==
             (size_t)length - sizeof header;
        packetBytes[i] = length;
    }
    fclose(file);
    return ok;
}

static int decodeInto(int32_t handle, int index, DecodeOutput* out) {
    return tarnel.decode(handle, packets[index], packetBytes[index], out);
}

static int samePcm(const DecodeOutput* a, const DecodeOutput* b) {
    return a->pcmBytes == b->pcmBytes && memcmp(a->pcm, b->pcm, (size_t)a->pcmBytes) == 0;
}

static int samePicture(const DecodeOutput* a, const DecodeOutput* b) {
    return a->pictureSize == b->pictureSize && a->pictureSize > 0 &&
           memcmp(a->picture, b->picture, (size_t)a->pictureSize) == 0;
}

/* How the nth allocation call of an operation fails: alone, or with every
   later one, as when memory stays short. */
static bool memoryStaysShort;

static void armFailure(int64_t n) {
    if (memoryStaysShort) allocHarnessArmFrom(n);
    else allocHarnessArm(n);
}

/* The process's first Create, its nth allocation failing. */
static enum Outcome failCreate(int64_t n) {
    int32_t handle = -7;
    armFailure(n);
    const int32_t result = tarnel.create(&handle, kSize);
    allocHarnessDisarm();
    if (!allocHarnessFailed()) return kNoSuchCall;
    const bool inXvidcore = allocHarnessFailedInXvidcore();
    const enum Outcome failed = inXvidcore ? kXvidcoreCallFailed : kTarnelCallFailed;
    /* Tarnel's failure gives -1; xvidcore's 0, or -1 when memory stays
       short and one of Tarnel's later calls fails too. */
    if (!inXvidcore) EXPECT(result == kTarnelError);
    else if (!memoryStaysShort) EXPECT(result == kTarnelOk);
    int32_t next = -1;
    if (result == kTarnelError) {
        /* nothing written, the slot left empty */
        EXPECT(handle == -7);
        EXPECT(tarnel.create(&next, kSize) == kTarnelOk);
        EXPECT(next == 0);
        return failed;
    }
    /* Only the video decoder is missing: it is made at the first packet's
       video, so every packet decodes as on an instance that had it. */
    EXPECT(result == kTarnelOk);
    EXPECT(tarnel.create(&next, kSize) == kTarnelOk);
    for (int i = 0; i < kPackets; ++i) {
        DecodeOutput got, expected;
        EXPECT(decodeInto(handle, i, &got) == kTarnelOk);
        EXPECT(decodeInto(next, i, &expected) == kTarnelOk);
        EXPECT(samePcm(&got, &expected));
        EXPECT(samePicture(&got, &expected));
    }
    return failed;
}

/* The process's first Decode (packet 0), its nth allocation failing. */
static enum Outcome failFirstDecode(int64_t n) {
    int32_t handle = -1, reference = -1;
    EXPECT(tarnel.create(&handle, kSize) == kTarnelOk);
    DecodeOutput got, expected;
    armFailure(n);
    const int32_t result = decodeInto(handle, 0, &got);
    allocHarnessDisarm();
    if (!allocHarnessFailed()) return kNoSuchCall;
    const bool inXvidcore = allocHarnessFailedInXvidcore();
    EXPECT(result == kTarnelOk);
    EXPECT(tarnel.create(&reference, kSize) == kTarnelOk);
    EXPECT(decodeInto(reference, 0, &expected) == kTarnelOk);
    if (!inXvidcore) {
        /* Only the Layer II input queue allocates: its chunk gives silence.
           The picture is whole when xvidcore's calls do not fail too. */
        static const int16_t silence[kLayer2ChunkSamples];
        EXPECT(got.pcmBytes == kLayer2ChunkSamples * 2);
        EXPECT(memcmp(got.pcm, silence, sizeof silence) == 0);
        EXPECT(memoryStaysShort || samePicture(&got, &expected));
    } else {
        /* The picture is lost, the audio is not. */
        EXPECT(samePcm(&got, &expected));
    }
    /* The stream resumes at the next VOL and I-VOP. */
    EXPECT(decodeInto(handle, 0, &got) == kTarnelOk);
    EXPECT(samePicture(&got, &expected));
    return inXvidcore ? kXvidcoreCallFailed : kTarnelCallFailed;
}

/* Fails each allocation of the operation in turn, each in a child process. */
static int sweep(const char* operation, enum Outcome (*failNth)(int64_t)) {
    char name[64];
    snprintf(name, sizeof name, "%s, %s", operation,
             memoryStaysShort ? "every call from the nth on failing" : "the nth call failing");
    int64_t counts[2] = {0, 0};
    for (int64_t n = 1; n <= kMaxCalls; ++n) {
        fflush(NULL);
        const pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 0;
        }
        if (child == 0) _exit(failNth(n));
        int status = 0;
        if (waitpid(child, &status, 0) != child) {
            perror("waitpid");
            return 0;
        }
        if (WIFSIGNALED(status)) {
            printf("%s, failed call %lld: the process ended by signal %d (%s)\n", name, (long long)n,
                   WTERMSIG(status), strsignal(WTERMSIG(status)));
            return 0;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == kNoSuchCall) {
            printf("%s: %lld allocation calls, %lld of them xvidcore's, each as documented\n",
                   name, (long long)(n - 1), (long long)counts[1]);
            return n > 1;
        }
        if (code == kWrongOutcome) {
            printf("%s, failed call %lld: not the documented outcome\n", name, (long long)n);
            return 0;
        }
        if (code != kTarnelCallFailed && code != kXvidcoreCallFailed) {
            printf("%s, failed call %lld: the process ended with exit status %d\n", name, (long long)n, code);
            return 0;
        }
        ++counts[code - kTarnelCallFailed];
    }
    printf("%s: more than %d allocation calls\n", name, kMaxCalls);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY PACKET_FILE\n", argv[0]);
        return 2;
    }
    if (!readPackets(argv[2])) {
        fprintf(stderr, "cannot read %d packets from %s\n", kPackets, argv[2]);
        return 2;
    }
    if (dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD) != NULL) {
        fprintf(stderr, "the C++ runtime is loaded before the library: not the host to test\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    *(void**)&tarnel.initial = dlsym(library, "Initial");
    *(void**)&tarnel.create = dlsym(library, "Create");
    *(void**)&tarnel.decode = dlsym(library, "Decode");
    if (!tarnel.initial || !tarnel.create || !tarnel.decode) {
        fprintf(stderr, "%s lacks an export\n", argv[1]);
        return 2;
    }
    tarnel.initial();
    int swept = 1;
    for (int shortAfter = 0; shortAfter < 2; ++shortAfter) {
        memoryStaysShort = shortAfter;
        swept &= sweep("first Create", failCreate);
        swept &= sweep("first Decode", failFirstDecode);
    }
    return swept ? 0 : 1;
}
