// Values in the job files of the durable queues (mails, off-site copies): one "key=value" a
// line, so a value keeps its line breaks, tabs and backslashes escaped.
#pragma once

#include <string>

namespace vantry::common {

std::string escapeJobValue(const std::string& text);
// The reverse; an unknown escape stands for the character after the backslash.
std::string unescapeJobValue(const std::string& text);

} // namespace vantry::common
