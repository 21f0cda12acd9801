#pragma once
// The small shared functions of the program, in one include.
#include "bases/Utils/Application.hpp"
#include "bases/Utils/AvailablePort.hpp"
#include "bases/Utils/Clipboard.hpp"
#include "bases/Utils/FormatSize.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "bases/Utils/LinkFile.hpp"
#include "bases/Utils/Unicode.hpp"
