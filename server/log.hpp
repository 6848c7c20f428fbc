// Dated lines on standard error, in the client's format.
#pragma once

#include <string_view>

// "YYYY/MM/DD HH:MM:SS text\n" in local time, in one write.
void logLine(std::string_view text);
