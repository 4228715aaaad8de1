/* The allocation harness of alloc_harness.h, for a C program. */
#ifndef TARNEL_TESTS_ALLOC_HARNESS_C_H
#define TARNEL_TESTS_ALLOC_HARNESS_C_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* allocHarness::calls, arm, armFrom, disarm and failed; whether the (first)
   failed call was xvidcore's. */
int64_t allocHarnessCalls(void);
void allocHarnessArm(int64_t failAt);
void allocHarnessArmFrom(int64_t failFrom);
void allocHarnessDisarm(void);
bool allocHarnessFailed(void);
bool allocHarnessFailedInXvidcore(void);

#ifdef __cplusplus
}
#endif

#endif
