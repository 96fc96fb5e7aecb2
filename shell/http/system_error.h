// The system's description of an errno value in the lower-case form used in our messages
// ("no such file or directory").
#pragma once

#include <string>

std::string systemErrorText(int error);
