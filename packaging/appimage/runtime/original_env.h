#pragma once

/* Before a variable is changed for the programs inside the image, its original value (or its
 * absence) is recorded, so a program can start host programs with the environment the user gave:
 * ORIGINAL_ENV_NAMES lists the recorded names, separated by ':'; ORIGINAL_ENV_<NAME> holds the
 * value of each one that was set. A name already recorded keeps its first record. */
void record_original_env(const char* name);
