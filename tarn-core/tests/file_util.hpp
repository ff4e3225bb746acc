#pragma once
// Scratch directories and whole-file reads in tests.

#include "tarn_test/temp_dir.hpp"
