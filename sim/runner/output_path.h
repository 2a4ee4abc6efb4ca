// Files that talven-board writes besides the board (the run's report, a
// flash dump): none of them may be the board file or its lock file, by
// whatever name it is given. Every output a command of talven-board writes
// is checked here before anything is opened for writing.
#pragma once

#include <string>

namespace sim {

// False, with a reason naming `what` (e.g. "report") in `error`, when
// `output` is the board file `board` or the board's lock file: the same
// path, another spelling of it (./, .., a symbolically linked folder), a
// symbolic link to it, or a hard link (the same device and inode). Files
// that exist are told apart by device and inode; a path that does not exist
// yet by the path it resolves to.
bool CheckOutputPath(const std::string& board, const std::string& output, const std::string& what,
                     std::string* error);

} // namespace sim
