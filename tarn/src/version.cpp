#include "tarn/version.hpp"
