#include "app/form1.h"

#include "app/apptitle.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/settings.h"
#include "common/ioerror.h"
#include "devices/rscom.h"
#include "isp/runguard.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QResource>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

// Resources of a static library must be registered by hand.
static void InitArtResources() { Q_INIT_RESOURCE(art); }

namespace app {

std::int32_t PortNumber = 0;

namespace {

// The start picture: a top-down 24-bit BMP kept uncompressed in the
// resources, shown straight from there. Anything else in that place is left
// to Qt's own reader.
QPixmap BoardPicture()
{
    const QString path = QStringLiteral(":/board.bmp");
    const QResource resource(path);
    const uchar* const bytes = resource.data();
    // The header's numbers are little-endian; putting them together byte by byte works with either
    // host byte order and at unaligned addresses. The bytes 54, 1, 0, 0 give 54 + 256 = 310.
    const auto u32 = [bytes](int at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
               | static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    // The tests run left to right, so no byte is looked at before the resource is known to exist,
    // to be stored uncompressed and to hold 54 bytes. The highest header byte used below is number
    // 33, the last of u32(30).
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression
        || resource.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        return QPixmap(path);
    const std::uint32_t offset = u32(10);
    const auto width = static_cast<std::int32_t>(u32(18));
    // A BMP marks top-down rows by a negative height, so a stored -329 becomes 329. A bottom-up
    // file comes out negative here and fails the test below, which hands it to Qt's reader.
    const auto height = -static_cast<std::int32_t>(u32(22));  // top-down rows
    const unsigned bits = bytes[28] | bytes[29] << 8;
    // Each row is padded to a multiple of four bytes: a width of 393 needs 1179 bytes, and (1179 +
    // 3) & ~3 gives 1180. The 64-bit type keeps the width times three from overflowing.
    const std::int64_t stride = (static_cast<std::int64_t>(width) * 3 + 3) & ~3;
    // Only uncompressed 24-bit pixels pass, and the last row must end inside the resource, since
    // the loop below reads without further checks.
    if (bits != 24 || u32(30) != 0 || width <= 0 || height <= 0
        || static_cast<std::int64_t>(offset) + stride * height > resource.size())
        return QPixmap(path);
    // Straight into the screen's pixel format: one pass, and the pixmap takes
    // over the image's buffer instead of converting a copy.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const uchar* in = bytes + offset + stride * y;
        auto* const out = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The file stores each pixel as blue, green, red, hence the reversed indexes. The padding
        // needs no step of its own because each row starts afresh at a multiple of stride.
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = qRgb(in[2], in[1], in[0]);
    }
    return QPixmap::fromImage(std::move(image));
}

void Place(QWidget& widget, const char* name, int left, int top, int width, int height)
{
    widget.setObjectName(QString::fromLatin1(name));
    widget.setGeometry(left, top, width, height);
}

void SetupPanel(QFrame& panel, const char* name, int left, int top, int width, int height)
{
    Place(panel, name, left, top, width, height);
    panel.setFrameShape(QFrame::Panel);  // until start-up draws it flat
    panel.setFrameShadow(QFrame::Raised);
    panel.setAutoFillBackground(true);
}

void SetupEdit(QLineEdit& edit, const char* name, int left, int top, const char* text)
{
    Place(edit, name, left, top, 73, 21);
    edit.setText(QString::fromLatin1(text));
}

void SetupLabel(QLabel& label, const char* name, int left, int top, int width, int height,
                const char* text, int fontPixels)
{
    Place(label, name, left, top, width, height);
    label.setText(QString::fromLatin1(text));
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The stand-in font runs a little wider than the named one; rather than
    // cut off the last letter, the label's letters move closer together.
    QFont font = UiFont(fontPixels);
    // If the 12 characters of "Bytes senden" took 70 pixels in a 64-pixel label, the spacing would
    // be -(70 - 64 + 1) / 11, about -0.64 pixels. The length test keeps the divisor from being
    // zero.
    const int textWidth = QFontMetrics(font).horizontalAdvance(label.text());
    if (textWidth > width && label.text().size() > 1)
        font.setLetterSpacing(QFont::AbsoluteSpacing,
                              -static_cast<double>(textWidth - width + 1) / (label.text().size() - 1));
    label.setFont(font);
}

void SetupMemo(Memo& memo, const char* name, int left, int top, int width, int height,
               bool readOnly)
{
    Place(memo, name, left, top, width, height);
    memo.setReadOnly(readOnly);
}

void Place(QWidget& widget, const char* name, const Rect& r)
{
    Place(widget, name, r.left, r.top, r.width, r.height);
}

// A group for each preset, all in `parent`.
template <std::size_t... I>
std::array<FuseGroup, sizeof...(I)> MakeFuseGroups(QWidget* parent, std::index_sequence<I...>)
{
    const auto make = [parent](std::size_t) { return FuseGroup(parent); };
    return {{make(I)...}};
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      MainMenu1(this),
      Datei(QStringLiteral("Datei"), &MainMenu1),
      beenden1(QStringLiteral("Beenden"), &Datei),
      COM1(QStringLiteral("COM"), &MainMenu1),
      Com11(QStringLiteral("COM1:"), &COM1),
      COM21(QStringLiteral("COM2:"), &COM1),
      COM31(QStringLiteral("COM3:"), &COM1),
      COM41(QStringLiteral("COM4:"), &COM1),
      COM51(QStringLiteral("COM5:"), &COM1),
      COM61(QStringLiteral("COM6:"), &COM1),
      COM71(QStringLiteral("COM7:"), &COM1),
      COM81(QStringLiteral("COM8:"), &COM1),
      COM91(QStringLiteral("COM9:"), &COM1),
      Hilfe1(QStringLiteral("Hilfe"), &MainMenu1),
      ber1(QStringLiteral("über..."), &Hilfe1),
      ClientArea(this),
      TabControl1({QStringLiteral("Start"), QStringLiteral("Fuses"), QStringLiteral("Flash"),
                   QStringLiteral("Terminal")},
                  &ClientArea),
      PanelStart(&TabControl1),
      Image1(&PanelStart),
      PanelProgram(&TabControl1),
      FuseGroups(MakeFuseGroups(&PanelProgram, std::make_index_sequence<isp::kFusePresets.size()>())),
      ProgramHex(FuseGroupOf(isp::FuseButton::ProgramHex).Button),
      Edit4(FuseGroupOf(isp::FuseBox::Edit4).Box),
      ButtonKal(FuseGroupOf(isp::FuseButton::ButtonKal).Button),
      Edit5(FuseGroupOf(isp::FuseBox::Edit5).Box),
      ProgBoot(FuseGroupOf(isp::FuseButton::ProgBoot).Button),
      Edit7(FuseGroupOf(isp::FuseBox::Edit7).Box),
      PanelUpload(&TabControl1),
      Memo1(&PanelUpload),
      ProgressBar2(&PanelUpload),
      Upload(&PanelUpload),
      Edit6(&PanelUpload),
      PanelTerminal(&TabControl1),
      Label8(&PanelTerminal),
      Label9(&PanelTerminal),
      Label10(&PanelTerminal),
      Label11(&PanelTerminal),
      Label2(&PanelTerminal),
      MemoBinOut(&PanelTerminal),
      MemoTextOut(&PanelTerminal),
      MemoBinIn(&PanelTerminal),
      MemoTextIn(&PanelTerminal),
      Clear(&PanelTerminal),
      BaudSel(&PanelTerminal),
      Timer1(this),
      dialogs_(std::make_unique<QtDialogs>(this))
{
    InitArtResources();
    BuildLayout();
    BindEvents();
}

TForm1::~TForm1() = default;

std::array<QAction*, 9> TForm1::ComItems()
{
    return {&Com11, &COM21, &COM31, &COM41, &COM51, &COM61, &COM71, &COM81, &COM91};
}

void TForm1::BuildLayout()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Ferrotal  Talven    V1.3"));
    setFont(UiFont(11));

    // Menus: plain captions (no access letters), no shortcuts, nothing ticked.
    MainMenu1.setObjectName(QStringLiteral("MainMenu1"));
    MainMenu1.setNativeMenuBar(false);
    Datei.setObjectName(QStringLiteral("Datei"));
    beenden1.setObjectName(QStringLiteral("beenden1"));
    Datei.addAction(&beenden1);
    MainMenu1.addMenu(&Datei);
    COM1.setObjectName(QStringLiteral("COM1"));
    const char* const comNames[] = {"Com11", "COM21", "COM31", "COM41", "COM51",
                                    "COM61", "COM71", "COM81", "COM91"};
    int n = 0;
    for (QAction* item : ComItems()) {
        item->setObjectName(QString::fromLatin1(comNames[n++]));
        item->setCheckable(true);
        item->setChecked(false);
        COM1.addAction(item);
    }
    MainMenu1.addMenu(&COM1);
    Hilfe1.setObjectName(QStringLiteral("Hilfe1"));
    ber1.setObjectName(QStringLiteral("ber1"));
    Hilfe1.addAction(&ber1);
    MainMenu1.addMenu(&Hilfe1);

    // Fixed frame: the client area keeps its size, the menu bar sits above it.
    const int menuHeight = MainMenu1.sizeHint().height();
    MainMenu1.setGeometry(0, 0, kClientWidth, menuHeight);
    Place(ClientArea, "ClientArea", 0, menuHeight, kClientWidth, kClientHeight);
    setFixedSize(kClientWidth, menuHeight + kClientHeight);
    move(266, 114);

    // The strip is wider than the client area; its right end is cut off.
    Place(TabControl1, "TabControl1", 0, 0, 497, kClientHeight);

    SetupPanel(PanelStart, "PanelStart", 0, 24, 465, 345);
    Place(Image1, "Image1", 32, 16, 393, 329);
    Image1.setPixmap(BoardPicture());
    Image1.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1.setScaledContents(false);

    SetupPanel(PanelProgram, "PanelProgram", kFusePanel.left, kFusePanel.top, kFusePanel.width, kFusePanel.height);
    for (std::size_t i = 0; i < FuseGroups.size(); ++i) {
        const isp::FusePreset& preset = isp::kFusePresets[i];
        const FuseGroupPlace at = FuseGroupAt(i);
        FuseGroup& g = FuseGroups[i];
        Place(g.Group, preset.groupName, at.group);
        Place(g.Button, preset.buttonName, at.button);
        g.Button.setText(QString::fromUtf8(preset.caption));
        Place(g.Box, preset.boxName, at.box);
        g.Box.setText(QString::fromUtf8(preset.look.boxText));
    }

    SetupPanel(PanelUpload, "PanelUpload", 16, 24, 473, 337);
    SetupMemo(Memo1, "Memo1", 16, 16, 441, 225, false);
    Memo1.setFont(FixedFont(11));
    Place(ProgressBar2, "ProgressBar2", 16, 264, 441, 17);
    ProgressBar2.setRange(0, 10);
    ProgressBar2.setValue(0);
    Place(Upload, "Upload", 16, 296, 121, 33);
    Upload.setText(QStringLiteral("HEX  >  Flash"));
    SetupEdit(Edit6, "Edit6", 352, 304, " ");

    SetupPanel(PanelTerminal, "PanelTerminal", 8, 32, 473, 305);
    SetupLabel(Label8, "Label8", 16, 4, 64, 13, "Bytes senden", 11);
    SetupLabel(Label9, "Label9", 112, 4, 82, 13, "Bytes empfangen", 11);
    SetupLabel(Label10, "Label10", 16, 156, 59, 13, "Text senden", 11);
    SetupLabel(Label11, "Label11", 224, 156, 77, 13, "Text empfangen", 11);
    SetupLabel(Label2, "Label2", 400, 65, 32, 16, "Baud", 13);
    SetupMemo(MemoBinOut, "MemoBinOut", 16, 24, 81, 121, false);
    SetupMemo(MemoTextOut, "MemoTextOut", 16, 176, 185, 121, false);
    SetupMemo(MemoBinIn, "MemoBinIn", 112, 24, 273, 121, true);
    SetupMemo(MemoTextIn, "MemoTextIn", 216, 176, 169, 121, true);
    Place(Clear, "Clear", 392, 240, 73, 25);
    Clear.setText(QStringLiteral("Clear"));
    Place(BaudSel, "BaudSel", 400, 36, 57, 21);
    BaudSel.setEditable(true);
    BaudSel.setInsertPolicy(QComboBox::NoInsert);
    BaudSel.addItems({QStringLiteral("300"), QStringLiteral("600"), QStringLiteral("1200"),
                      QStringLiteral("2400"), QStringLiteral("4800"), QStringLiteral("9600"),
                      QStringLiteral("19200"), QStringLiteral("38400"), QStringLiteral("115200")});

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(100);

    // Keyboard order: the strip, then each panel's controls in their order
    // (hidden panels are skipped by the focus chain).
    std::vector<QWidget*> order = {TabControl1.Tabs()};
    for (FuseGroup& g : FuseGroups)
        order.insert(order.end(), {&g.Button, &g.Box});
    order.insert(order.end(), {&MemoBinOut, &MemoTextOut, &MemoBinIn, &MemoTextIn, &Clear, &BaudSel,
                               &Memo1, &Upload, &Edit6});
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm1::BindEvents()
{
    connect(&TabControl1, &TabControl::Change, this, &TForm1::TabControl1Change);
    connect(&beenden1, &QAction::triggered, this, &TForm1::beenden1Click);
    connect(&ber1, &QAction::triggered, this, &TForm1::ber1Click);

    for (std::size_t i = 0; i < FuseGroups.size(); ++i)
        connect(&FuseGroups[i].Button, &QPushButton::clicked, this,
                [this, button = isp::kFusePresets[i].button] { FusePresetClick(button); });

    connect(&Upload, &QPushButton::clicked, this, &TForm1::UploadClick);

    connect(&Com11, &QAction::triggered, this, &TForm1::Com11Click);
    connect(&COM21, &QAction::triggered, this, &TForm1::COM21Click);
    connect(&COM31, &QAction::triggered, this, &TForm1::COM31Click);
    connect(&COM41, &QAction::triggered, this, &TForm1::COM41Click);
    connect(&COM51, &QAction::triggered, this, &TForm1::COM51Click);
    connect(&COM61, &QAction::triggered, this, &TForm1::COM61Click);
    connect(&COM71, &QAction::triggered, this, &TForm1::COM71Click);
    connect(&COM81, &QAction::triggered, this, &TForm1::COM81Click);
    connect(&COM91, &QAction::triggered, this, &TForm1::COM91Click);
    connect(&BaudSel, &QComboBox::currentTextChanged, this, &TForm1::BaudSelChange);
    BaudSel.installEventFilter(this);
    MemoBinOut.SetKeyPressHook([this](char& key) { Memo1OnkeyPress(key); });
    MemoTextOut.SetKeyPressHook([this](char& key) { Memo3OnkeyPress(key); });
    connect(&Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(&Clear, &QPushButton::clicked, this, &TForm1::ClearClick);
}

void TForm1::ShowIoError(int code)
{
    dialogs_->Message(DialogKind::Error, QString::fromStdString(AppTitle()),
                      QString::fromStdString(common::ErrorBoxText(common::IoErrorText(code))));
}

void TForm1::FormCreate()
{
    const SettingsRead settings = ReadSettings(kSettingsFile);
    // Taken over even when the read reported an error, which is only shown afterwards; start-up
    // goes on either way.
    PortNumber = settings.port;
    NotePortUsed(PortNumber);
    if (settings.ioError != 0)
        ShowIoError(settings.ioError);

    {
        // Selecting from code is no user change: the change handler stays quiet.
        const QSignalBlocker quiet(BaudSel);
        // Indexes count from 0, so 5 is the sixth entry, 9600.
        BaudSel.setCurrentIndex(5);
    }
    devices::ClockStart();

    // Matches what TabControl1Change shows for index 0; until here none of the four overlapping
    // panels has been hidden.
    PanelStart.show();
    PanelProgram.hide();
    PanelUpload.hide();
    PanelTerminal.hide();

    for (QFrame* panel : {&PanelStart, &PanelProgram, &PanelUpload, &PanelTerminal})
        panel->setFrameShape(QFrame::NoFrame);

    SetupProgramming();
    SetupTerminal();
}

void TForm1::NotePortUsed(int n)
{
    if (std::find(portsUsed_.begin(), portsUsed_.end(), n) == portsUsed_.end())
        portsUsed_.push_back(n);
}

void TForm1::TabControl1Change()
{
    const int index = TabControl1.TabIndex();
    // In the order of the captions given to TabControl1, so index 2, "Flash", shows PanelUpload.
    // An index outside 0 to 3, such as -1, would hide all four.
    QFrame* const panels[] = {&PanelStart, &PanelProgram, &PanelUpload, &PanelTerminal};
    for (int i = 0; i < 4; ++i)
        panels[i]->setVisible(i == index);
    TerminalTabSteps(index);
}

void TForm1::closeEvent(QCloseEvent* event) { FormClose(*event); }

// Returning true swallows the event; everything else goes on to the base class. BindEvents
// installs this filter on BaudSel.
bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel changes the baud rate (and reopens the port) only once the
    // user has put the keyboard focus into the box, not while the pointer
    // merely passes over it.
    if (watched == &BaudSel && event->type() == QEvent::Wheel && !BaudSel.hasFocus())
        return true;
    return QWidget::eventFilter(watched, event);
}

void TForm1::FormClose(QCloseEvent& event)
{
    // A close let through by a pump of a fuse or flash run: the window stays
    // and keeps showing the run, which goes on to its end and releases the
    // adapter; then the close is carried out as any other.
    if (isp::RunGuard::Running()) {
        closeAfterRun_ = true;
        event.ignore();
        return;
    }
    const SettingsWrite written = WriteSettings(kSettingsFile, PortNumber);
    if (written.created && written.ioError != 0) {
        ShowIoError(written.ioError);
        event.ignore();  // the window stays open; a later close tries again
        return;
    }
    StopTypingIntoSendBoxes();
    event.accept();
}

void TForm1::CloseAskedDuringRun()
{
    if (!closeAfterRun_)
        return;
    // Cleared first, so that one refused close is repeated only once. The repeat passes through
    // FormClose again, which then writes the settings; should a new run have begun by that time,
    // the close is put off again.
    closeAfterRun_ = false;
    // From the event loop, once the run's handler has returned.
    QTimer::singleShot(0, this, [this] { close(); });
}

void TForm1::beenden1Click() { close(); }

void TForm1::ber1Click()
{
    dialogs_->Message(DialogKind::Plain, QString::fromStdString(AppTitle()),
                      QStringLiteral("Talven Ferrotal 2009"));
}

} // namespace app
