#pragma once

#include <string>

// The host's UTF-16 string: host-facing texts, names and file paths.
using ustring = std::u16string;
