// Flash programming: "HEX  >  Flash" loads a HEX file, lists it in Memo1
// and programs the image.
#include "app/form1.h"

#include "app/apptitle.h"
#include "app/qtgerman.h"
#include "common/ansi.h"
#include "common/linemodel.h"
#include "hex/flashimage.h"
#include "hex/hexload.h"
#include "isp/flashprog.h"
#include "isp/runguard.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace app {

namespace {

QString FromAnsi(std::string_view bytes)
{
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char c : bytes) {
        const char32_t u = common::AnsiToUnicode(static_cast<std::uint8_t>(c));
        out.append(QChar(static_cast<char16_t>(u)));
    }
    return out;
}

std::string ToAnsi(const QString& text)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text) {
        const int b = common::UnicodeToAnsi(c.unicode());
        out.push_back(static_cast<char>(b < 0 ? '?' : b));
    }
    return out;
}

// The listing's lines on Memo1: one text block a line; an empty box has no
// lines.
class MemoLines final : public common::LineModel {
public:
    explicit MemoLines(QPlainTextEdit& memo) : memo_(memo) {}

    int LineCount() const override
    {
        const QTextDocument& doc = *memo_.document();
        return doc.isEmpty() ? 0 : doc.blockCount();
    }
    std::string Line(int index) const override
    {
        return ToAnsi(memo_.document()->findBlockByNumber(index).text());
    }
    void ReplaceLine(int index, std::string_view text) override
    {
        if (index >= LineCount()) {
            AppendLine(text);
            return;
        }
        QTextCursor cursor(memo_.document()->findBlockByNumber(index));
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(FromAnsi(text));
    }
    void AppendLine(std::string_view text) override
    {
        if (LineCount() == 0)
            memo_.setPlainText(FromAnsi(text));
        else
            memo_.appendPlainText(FromAnsi(text));
    }
    void RemoveFirstLines(int count) override
    {
        if (count <= 0)
            return;
        if (count >= LineCount()) {
            Clear();
            return;
        }
        QTextCursor cursor(memo_.document());
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, count);
        cursor.removeSelectedText();
    }
    void Clear() override { memo_.clear(); }

private:
    QPlainTextEdit& memo_;
};

class FlashWidgets final : public isp::FlashView {
public:
    explicit FlashWidgets(TForm1& form) : form_(form) {}
    void SetEdit6Text(const std::string& text) override { form_.Edit6.setText(FromAnsi(text)); }
    void SetProgressMax(int max) override { form_.ProgressBar2.setMaximum(max); }
    void SetProgressPosition(int position) override { form_.ProgressBar2.setValue(position); }
    void ShowReadBackError(const std::string& text) override
    {
        form_.DialogSeam().Message(DialogKind::Error, QString::fromStdString(AppTitle()), FromAnsi(text));
    }

private:
    TForm1& form_;
};

// OpenDialog1: "*.hex" is its filter, never a file name; only an existing
// file can be accepted, and it opens in the folder of the file chosen last
// (before the first, where the toolkit's dialog opens: the working
// directory, or the folder it was last left in). An empty result stands for
// a cancelled dialog.
QString ShowOpenDialog(QWidget* parent, const QString& lastChosen)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("Intel-HEX (*.hex)"), QStringLiteral("Alle Dateien (*)")});
    ShowFileDetailsInDefaultLocale(dialog);
    if (!lastChosen.isEmpty())
        dialog.setDirectory(QFileInfo(lastChosen).absolutePath());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

} // namespace

void TForm1::SetHexFileChooser(HexFileChooser chooser) { hexFileChooser_ = std::move(chooser); }

void TForm1::UploadClick()
{
    // Held from the dialog on: a click let through by a pump of a running
    // fuse or flash run starts nothing.
    const isp::RunGuard guard;
    if (!guard.Acquired())
        return;

    const QString chosen = hexFileChooser_ ? hexFileChooser_() : ShowOpenDialog(this, lastHexFile_);
    // The window was asked to close while the dialog was open (a logout
    // cancelled it): nothing is loaded or programmed, and the close follows.
    if (closeAfterRun_)
        return;
    if (!chosen.isEmpty())
        lastHexFile_ = chosen;
    MemoLines listing(Memo1);
    const hex::LoadResult loaded = hex::LoadHexFile(QFile::encodeName(chosen).toStdString(), listing);
    if (loaded.outcome == hex::LoadOutcome::Error) {
        // Refused, unopenable or unreadable: the last good image stays, and
        // nothing is erased or programmed. Edit6 no longer shows the last
        // run's result beside a box that says nothing ran.
        Edit6.clear();
        DialogSeam().Message(DialogKind::Error, QString::fromStdString(AppTitle()),
                             QString::fromStdString(loaded.errorText));
        return;
    }
    // Cancelled with nothing loaded since start-up: there is nothing to
    // program, and erasing the part would only lose what it holds.
    if (loaded.outcome == hex::LoadOutcome::NothingLoaded && !hex::FlashImageLoaded)
        return;

    FlashWidgets view(*this);
    isp::ProgramFlash(view, hex::FlashImage, hex::FlashImageTop, hex::PageWords);
}

} // namespace app
