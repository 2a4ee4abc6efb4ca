#include "common/ioerror.h"

#include <cerrno>

namespace common {

namespace {
constexpr int kUnlistedBase = 1000;
}

int IoCodeFromErrno(int err)
{
    // One table from the platform's errors to the codes the error box knows.
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return 2;
    case ENAMETOOLONG:
    case EINVAL:
    case EISDIR:
    case ELOOP:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return 101;
    case EIO:
        return 29;  // a device fault: "E/A-Fehler 29"
    default:
        // Kept clear of the codes that have texts of their own, so that an
        // unlisted error is never shown as, say, "access denied".
        return kUnlistedBase + (err > 0 ? err : 0);
    }
}

std::string IoErrorText(int code)
{
    switch (code) {
    case 2:
        return "Datei nicht gefunden";
    case 3:
        return "Ungültiger Dateiname";
    case 4:
        return "Zu viele geöffnete Dateien";
    case 5:
        return "Dateizugriff verweigert";
    case 100:
        return "Versuch hinter dem Dateiende zu lesen";
    case 101:
        return "Zu wenig Speicherplatz";
    case 106:
        return "Ungültige numerische Eingabe";
    default:
        return "E/A-Fehler " + std::to_string(code);
    }
}

std::string ErrorBoxText(const std::string& text)
{
    if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.'))
        return text + ".";
    return text;
}

} // namespace common
