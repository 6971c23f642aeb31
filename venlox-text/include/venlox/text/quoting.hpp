#pragma once
// Texts written inside double quotes: the JSON string form every JSON writer of the program
// uses, and the debug form error and log texts show.
#include <string>
#include <string_view>

#include "venlox/text/byte_scan.hpp"

namespace venlox::text {

// The escape that stands for byte `c` inside a JSON string (`\"`, `\\`, `\n`, `\u0001`), or
// an empty view when the byte stands for itself. Bytes from 0x80 up are left alone.
std::string_view json_escape(unsigned char c);

// Writes `s` as a JSON string, in quotes, through put(std::string_view) (a writer that keeps
// its text in a wiped buffer takes it piece by piece).
template <class Put>
void write_json_string(std::string_view s, Put&& put) {
  put(std::string_view("\""));
  std::size_t run = 0;  // bytes that stand for themselves, not yet written
  for (std::size_t i = end_of_plain_json_run(s, 0); i < s.size(); i = end_of_plain_json_run(s, i + 1)) {
    if (i > run) put(s.substr(run, i - run));
    put(json_escape(static_cast<unsigned char>(s[i])));
    run = i + 1;
  }
  if (s.size() > run) put(s.substr(run));
  put(std::string_view("\""));
}

inline void append_json_string(std::string& out, std::string_view s) {
  write_json_string(s, [&out](std::string_view piece) { out.append(piece); });
}

// A text as the debug forms of errors write it: in double quotes, with \" \\ \n \r \t \0
// escaped and \u{..} for other control characters and DEL.
std::string debug_quoted(std::string_view s);

}  // namespace venlox::text
