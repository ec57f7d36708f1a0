#pragma once

// Everything of the host's file-system layer.
#include "fl/filesystem/basic_ifstream.hpp"
#include "fl/filesystem/basic_path.hpp"
#include "fl/filesystem/operations.hpp"
