#include "audio/mp2_synth.h"

#include "audio/mp2_math_tables.h"
#include "audio/mp2_synth_window.h"

namespace {

constexpr int32_t kBankColumns = 16;
constexpr int32_t kRingPositions = 16;

// Where each output row of the transform comes from after recombination:
// T[a], or T[a] + T[b] when b is not -1.
constexpr int8_t kFirstOutputTerms[17][2] = {
    {1, -1}, {30, 17}, {14, -1}, {30, 22}, {6, -1},  {26, 22}, {10, -1}, {26, 18}, {2, -1},
    {28, 18}, {12, -1}, {28, 20}, {4, -1},  {24, 20}, {8, -1},  {24, 16}, {0, -1},
};
constexpr int8_t kSecondOutputTerms[16][2] = {
    {1, -1}, {25, 17}, {9, -1},  {25, 21}, {5, -1},  {29, 21}, {13, -1}, {29, 19},
    {3, -1}, {27, 19}, {11, -1}, {27, 23}, {7, -1},  {31, 23}, {15, -1}, {31, -1},
};
// The groups of eight that are chained, and the order of the chain.
constexpr int32_t kChainedGroups[2] = {8, 24};
constexpr int32_t kChainOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

Mp2SynthesisTables buildSynthesisTables(int32_t scale) {
    Mp2SynthesisTables tables{};
    for (int32_t i = 0; i < 512; ++i) {
        const int32_t row = i % 32;
        if (row > 16) continue;  // never read by the synthesis
        const double signedScale = (i / 64) % 2 == 0 ? -static_cast<double>(scale)
                                                     : static_cast<double>(scale);
        const double base = i <= 256 ? kMp2WindowBase[i] : kMp2WindowBase[512 - i];
        const double value = signedScale * base;
        const int32_t position = 32 * row + i / 32;
        tables.window[position] = value;
        tables.window[position + 16] = value;
    }
    return tables;
}

double outputTerm(const double* t, const int8_t* terms) {
    return terms[1] < 0 ? t[terms[0]] : t[terms[0]] + t[terms[1]];
}

void storeSample(uint8_t* destination, int16_t sample) {
    const auto bits = static_cast<uint16_t>(sample);
    destination[0] = static_cast<uint8_t>(bits & 0xFF);
    destination[1] = static_cast<uint8_t>(bits >> 8);
}

}  // namespace

const Mp2SynthesisTables& mp2SynthesisTables() {
    static const Mp2SynthesisTables tables = buildSynthesisTables(kMp2SynthesisScale);
    return tables;
}

int16_t mp2RoundSample(double sum) {
    if (sum > 32767.0) return 32767;
    if (sum < -32768.0) return -32768;
    if (sum > 0) return static_cast<int16_t>(sum + 0.5);
    return static_cast<int16_t>(sum - 0.5);
}

void mp2Dct32(double* first, double* second, const double* row) {
    double stages[2][32];
    const double* in = row;
    for (int32_t stage = 0; stage < kMp2CosStages; ++stage) {
        double* out = stages[stage % 2];
        const double* factors = kMp2CosFactors[stage];
        const int32_t n = 32 >> stage;
        for (int32_t block = 0; block < 32 / n; ++block) {
            const int32_t start = block * n;
            for (int32_t k = 0; k < n / 2; ++k) {
                const double x = in[start + k];
                const double y = in[start + n - 1 - k];
                out[start + k] = x + y;
                out[start + n - 1 - k] = block % 2 == 0 ? (x - y) * factors[k] : (y - x) * factors[k];
            }
        }
        in = out;
    }

    double* t = stages[(kMp2CosStages - 1) % 2];
    for (int32_t g = 0; g < 32; g += 8) {
        t[g + 2] += t[g + 3];
        t[g + 6] += t[g + 7];
        t[g + 4] += t[g + 6];
        t[g + 6] += t[g + 5];
        t[g + 5] += t[g + 7];
    }
    // Walking forward, each element still holds its group value when it is
    // added to its predecessor.
    for (int32_t g : kChainedGroups) {
        for (int32_t i = 0; i < 7; ++i) t[g + kChainOrder[i]] += t[g + kChainOrder[i + 1]];
    }

    for (int32_t r = 0; r < 17; ++r) first[kBankColumns * r] = outputTerm(t, kFirstOutputTerms[r]);
    for (int32_t r = 0; r < 16; ++r) second[kBankColumns * r] = outputTerm(t, kSecondOutputTerms[r]);
}

void mp2SynthesiseMono(Mp2Decoder* decoder, const double* row, uint8_t* output,
                       int32_t* outputBytes) {
    double(*banks)[kMp2SynthesisBankSize] = decoder->synthesisBuffers[0];
    const int32_t bo = (decoder->synthesisRingIndex + kRingPositions - 1) % kRingPositions;

    int32_t readBank;
    int32_t phase;
    if (bo % 2 == 0) {
        mp2Dct32(&banks[0][bo], &banks[1][bo + 1], row);
        readBank = 1;
        phase = bo + 1;
    } else {
        mp2Dct32(&banks[1][(bo + 1) % kBankColumns], &banks[0][bo], row);
        readBank = 0;
        phase = bo;
    }
    decoder->synthesisRingIndex = bo;

    const double* h = banks[readBank];
    const double* win = mp2SynthesisTables().window;
    const int32_t w = kBankColumns - phase;
    uint8_t* destination = output + *outputBytes;

    for (int32_t j = 0; j < 16; ++j) {
        const double* coefficients = win + w + 32 * j;
        const double* history = h + kBankColumns * j;
        double sum = coefficients[0] * history[0];
        for (int32_t k = 1; k < 16; ++k) {
            if (k % 2 == 0) {
                sum += coefficients[k] * history[k];
            } else {
                sum -= coefficients[k] * history[k];
            }
        }
        storeSample(destination + 2 * j, mp2RoundSample(sum));
    }

    {
        const double* coefficients = win + w + 512;
        const double* history = h + kBankColumns * 16;
        double sum = coefficients[0] * history[0];
        for (int32_t k = 2; k < 16; k += 2) sum += coefficients[k] * history[k];
        storeSample(destination + 2 * 16, mp2RoundSample(sum));
    }

    for (int32_t t = 0; t < 15; ++t) {
        const int32_t q = 15 - t;
        const int32_t v = 496 + phase - 32 * t;
        const double* history = h + kBankColumns * q;
        double sum = -(win[v - 1] * history[0]);
        for (int32_t k = 1; k < 15; ++k) sum -= win[v - 1 - k] * history[k];
        sum -= win[v] * history[15];
        storeSample(destination + 2 * (17 + t), mp2RoundSample(sum));
    }

    *outputBytes += 2 * kMp2Subbands;
}
