// Dated lines on standard error, in the client's format.
#pragma once

#include <string>
#include <string_view>

// "YYYY/MM/DD HH:MM:SS text\n" in local time, in one write.
void logLine(std::string_view text);

// The system's description of an errno value in lower case, as telvo
// writes reasons: the same words in every locale.
std::string systemReason(int error);
