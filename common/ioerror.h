// Input/output error codes and their texts, as the error box shows them.
#pragma once

#include <string>

namespace common {

// Codes of the error box: 2 file not found, 3 invalid file name, 4 too many
// open files, 5 access denied, 100 read past end, 101 disk full,
// 106 invalid numeric input; anything else is shown by number.
int IoCodeFromErrno(int err);

// "Datei nicht gefunden", ... or "E/A-Fehler <n>" (UTF-8).
std::string IoErrorText(int code);

// The error box's text: a period is appended when the last byte sorts
// after "." (so texts ending in a letter or digit get one).
std::string ErrorBoxText(const std::string& text);

} // namespace common
