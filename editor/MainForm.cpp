/*
 * Main window of the parameter editor. It builds a fixed-size form of spin boxes, check boxes and
 * two grids (users and bindings), fills them from the parameter file at start, and on Save writes
 * them back together with the entries the user deleted. Each grid has an edit row whose hidden
 * mode label ("", "a" or "m") decides whether the V button appends a row, changes one, or does
 * nothing. The menu registers, unregisters, starts, stops and restarts the service; the waits
 * after start and stop keep the event loop running with the service items disabled. Every handler
 * runs inside Guarded, so exceptions become messages instead of escaping into Qt.
 */
#include "MainForm.h"

#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <exception>
#include <filesystem>
#include <memory>

#include "BindingRows.h"
#include "EventLoopPause.h"
#include "FolderDialog.h"
#include "IniFile.h"
#include "Notifier.h"
#include "ProgramPath.h"
#include "RunTime.h"
#include "ServiceControlOps.h"
#include "SpinEdit.h"
#include "StringGrid.h"

namespace {

constexpr int kClientWidth = 624;
constexpr int kClientHeight = 531;

// The mode label's text: empty means no edit is in progress, "a" means adding and "m" means
// modifying. The V handlers compare against these values.
const char* const kModeIdle = "";
const char* const kModeAdding = "a";
const char* const kModeModifying = "m";

std::string Text(const QLineEdit* edit) {
    return edit->text().toStdString();
}

void SetText(QLineEdit* edit, const std::string& text) {
    edit->setText(QString::fromStdString(text));
}

// The error_code overload reports a failed check as false instead of throwing.
bool DirectoryExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Adds exactly one trailing "/" when it is missing; for example, "/srv/ftp" becomes "/srv/ftp/",
// and a path that already ends in "/" is unchanged.
std::string WithTrailingDelimiter(const std::string& path) {
    if (!path.empty() && path.back() == '/') {
        return path;
    }
    return path + "/";
}

// Checked gives "Y" and unchecked gives "N", which matches the == "Y" tests in ShowParameters.
std::string Flag(const QCheckBox* box) {
    return box->isChecked() ? "Y" : "N";
}

// First data row whose cell in `col` equals `text` without regard to case, or -1.
int FindRow(const TAdvStringGrid* grid, int col, const std::string& text) {
    const std::string wanted = UpperCase(text);
    // Starts at row 1 because row 0 holds the column titles.
    for (int r = 1; r < grid->RowCount(); ++r) {
        if (UpperCase(grid->Cells(col, r)) == wanted) {
            return r;
        }
    }
    return -1;
}

// Grows the grid by one row and returns that row's index, which is the new last row.
int AppendRow(TAdvStringGrid* grid) {
    grid->SetRowCount(grid->RowCount() + 1);
    return grid->RowCount() - 1;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int x, int y) {
    auto* label = new QLabel(QString::fromUtf8(caption), parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

TSpinEdit* MakeSpin(QWidget* parent, const char* name, int value, int x, int y, int width,
                    int minValue = 0, int maxValue = 0) {
    // Limits are set before the value, so the value is taken under the new limits.
    auto* spin = new TSpinEdit(parent);
    spin->setObjectName(QString::fromUtf8(name));
    spin->SetLimits(minValue, maxValue);
    spin->SetValue(value);
    spin->setGeometry(x, y, width, 22);
    return spin;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* caption, int x, int y) {
    auto* box = new QCheckBox(QString::fromUtf8(caption), parent);
    box->setObjectName(QString::fromUtf8(name));
    box->move(x, y);
    box->adjustSize();
    return box;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int width) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setGeometry(x, y, width, 22);
    return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, const char* hint,
                        int x, int y) {
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setToolTip(QString::fromUtf8(hint));
    button->setGeometry(x, y, 25, 25);
    return button;
}

// The mode label of an edit row: present, never shown.
QLabel* MakeModeLabel(QWidget* parent, const char* name) {
    // Its text is the edit row's mode, which the add, cancel, click and V handlers read and write.
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromUtf8(name));
    label->setVisible(false);
    return label;
}

}  // namespace

// The menu is built before the window because the fixed height adds the menu bar's height.
// FormCreate runs last, so every widget it fills already exists.
TForm1::TForm1(const std::string& programFolder, QWidget* parent)
    : QMainWindow(parent), programFolder_(programFolder) {
    setObjectName("Form1");
    setWindowTitle("Quaylon IniFile pellmore");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(QFont("Tahoma", 8));
    BuildMenu();
    BuildWindow();
    // The client area plus the menu bar's height gives the fixed size of the whole window.
    setFixedSize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Moves the window so its centre matches the centre of the primary screen's available
        // area.
        move(area.center() - rect().center());
    }
    FormCreate();
}

TForm1::~TForm1() = default;

std::string TForm1::ProgramFolder() const {
    // An empty folder given to the constructor falls back to the program's own directory.
    return programFolder_.empty() ? ProgramDirectory() : programFolder_;
}

void TForm1::BuildMenu() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName("MainMenu1");

    Service1 = MainMenu1->addMenu("Service");
    Service1->setObjectName("Service1");
    Restart1 = Service1->addAction("Restart");
    Restart1->setObjectName("Restart1");
    Stop1 = Service1->addAction("Stop");
    Stop1->setObjectName("Stop1");
    Start1 = Service1->addAction("Start");
    Start1->setObjectName("Start1");

    Register1 = MainMenu1->addAction("Register");
    Register1->setObjectName("Register1");
    Unregister1 = MainMenu1->addAction("Unregister");
    Unregister1->setObjectName("Unregister1");

    ParameterFile1 = MainMenu1->addMenu("Parameter File");
    ParameterFile1->setObjectName("ParameterFile1");
    Save1 = ParameterFile1->addAction("Save");
    Save1->setObjectName("Save1");
    // Present for a later "save under another name"; it has no action yet.
    Saveas1 = ParameterFile1->addAction("Save as");
    Saveas1->setObjectName("Saveas1");
    Saveas1->setEnabled(false);

    Quit2 = MainMenu1->addAction("Quit");
    Quit2->setObjectName("Quit2");

    // The menu shows the service's state as it is when it opens.
    connect(Service1, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { RefreshServiceMenu(); }); });
    // Each action runs through Guarded, so an exception from a service or file call shows as a
    // message instead of propagating into Qt's event loop.
    connect(Restart1, &QAction::triggered, this, [this] { Guarded([this] { Restart1Click(); }); });
    connect(Stop1, &QAction::triggered, this, [this] { Guarded([this] { Stop1Click(); }); });
    connect(Start1, &QAction::triggered, this, [this] { Guarded([this] { Start1Click(); }); });
    connect(Register1, &QAction::triggered, this,
            [this] { Guarded([this] { Register1Click(); }); });
    connect(Unregister1, &QAction::triggered, this,
            [this] { Guarded([this] { Unregister1Click(); }); });
    connect(Save1, &QAction::triggered, this, [this] { Guarded([this] { Save1Click(); }); });
    connect(Quit2, &QAction::triggered, this, [this] { Guarded([this] { Quit2Click(); }); });
}

void TForm1::BuildWindow() {
    auto* client = new QWidget(this);
    client->setObjectName("ClientArea");
    // The client area is fixed to the same size that the constructor uses for the window.
    client->setFixedSize(kClientWidth, kClientHeight);
    setCentralWidget(client);

    // ---- [FTP] settings
    GroupBoxFTP = new QGroupBox("FTP Parametres", client);
    GroupBoxFTP->setObjectName("GroupBoxFTP");
    GroupBoxFTP->setGeometry(8, 4, 608, 150);
    QWidget* g = GroupBoxFTP;

    MakeLabel(g, "FTP Port", 16, 22);
    PORT = MakeSpin(g, "PORT", 21, 16, 38, 100);
    MakeLabel(g, "Default DataPort FTP", 134, 22);
    DEFAULTDATAPORT = MakeSpin(g, "DEFAULTDATAPORT", 20, 134, 38, 100);
    MakeLabel(g, "Timeout (sec)", 270, 22);
    TIMEOUT = MakeSpin(g, "TIMEOUT", 0, 270, 38, 100);
    MakeLabel(g, "Password attempts", 388, 22);
    // Password attempts and the connection count are limited to 1 through 20; the other spin boxes
    // keep the default limits of MakeSpin.
    PASSWORDATTEMPTS = MakeSpin(g, "PASSWORDATTEMPTS", 3, 388, 38, 90, 1, 20);
    MakeLabel(g, "Max connections", 500, 22);
    MAXCONNECTIONS = MakeSpin(g, "MAXCONNECTIONS", 5, 500, 38, 90, 1, 20);

    QLabel* activeMode = MakeLabel(g, "Active mode", 16, 74);
    QFont underlined = activeMode->font();
    underlined.setUnderline(true);
    activeMode->setFont(underlined);
    activeMode->adjustSize();
    MakeLabel(g, "Port beween", 16, 100);
    PASVBOUNDPORTMIN = MakeSpin(g, "PASVBOUNDPORTMIN", 0, 92, 96, 80);
    MakeLabel(g, "and", 180, 100);
    PASVBOUNDPORTMAX = MakeSpin(g, "PASVBOUNDPORTMAX", 0, 208, 96, 80);

    ACTIF = MakeCheck(g, "ACTIF", "Listenning", 388, 72);
    LOG = MakeCheck(g, "LOG", "Log all", 500, 72);
    REQUIREPASVFROMESAMEIP =
        MakeCheck(g, "REQUIREPASVFROMESAMEIP", "Require PASV from same IP", 388, 96);
    REQUIREPORTFROMESAMEIP =
        MakeCheck(g, "REQUIREPORTFROMESAMEIP", "Require PORT from same IP", 388, 120);
    PERMITCCC = MakeCheck(g, "PERMITCCC", "PermitCCC", 16, 124);

    // ---- Users
    GroupBoxUsers = new QGroupBox("Users", client);
    GroupBoxUsers->setObjectName("GroupBoxUsers");
    GroupBoxUsers->setGeometry(8, 158, 429, 306);
    QWidget* u = GroupBoxUsers;

    // Three columns; row 0 holds the titles set just below.
    AdvStringGrid1 = new TAdvStringGrid(3, u);
    AdvStringGrid1->setObjectName("AdvStringGrid1");
    AdvStringGrid1->setGeometry(8, 20, 413, 196);
    AdvStringGrid1->SetCells(0, 0, "Name");
    AdvStringGrid1->SetCells(1, 0, "Password");
    AdvStringGrid1->SetCells(2, 0, "RootPath");
    AdvStringGrid1->SetColWidth(0, 79);
    AdvStringGrid1->SetColWidth(1, 85);
    AdvStringGrid1->SetColWidth(2, 210);
    // Passwords are never shown on screen; the cell still holds the text.
    AdvStringGrid1->SetColumnMasked(1, true);
    // The grid calls back with the clicked row and column; the handler runs inside Guarded like
    // the menu actions.
    AdvStringGrid1->OnClickCell = [this](TAdvStringGrid* sender, int row, int col) {
        Guarded([&] { AdvStringGrid1ClickCell(sender, row, col); });
    };

    MakeLabel(u, "name", 8, 222);
    MakeLabel(u, "password", 104, 222);
    MakeLabel(u, "rootpath", 200, 222);
    Editusername = MakeEdit(u, "Editusername", 8, 238, 92);
    EditPassword = MakeEdit(u, "EditPassword", 104, 238, 92);
    // Typed passwords are echoed as a mask, like the grid's password column.
    EditPassword->setEchoMode(QLineEdit::Password);
    EditRootPath = MakeEdit(u, "EditRootPath", 200, 238, 190);
    Buttonexplore = MakeButton(u, "Buttonexplore", "..", "Change - Explore", 396, 236);
    ButtonaddUser = MakeButton(u, "ButtonaddUser", "+", "Add", 8, 270);
    Buttondeluser = MakeButton(u, "Buttondeluser", "-", "Delete", 37, 270);
    Buttonvaliduser = MakeButton(u, "Buttonvaliduser", "V", "Apply updates", 66, 270);
    Buttoncanceluser = MakeButton(u, "Buttoncanceluser", "C", "Cancel updates", 95, 270);
    labelmod = MakeModeLabel(u, "labelmod");

    connect(Buttonexplore, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonexploreClick(); }); });
    connect(ButtonaddUser, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonaddUserClick(); }); });
    connect(Buttondeluser, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtondeluserClick(); }); });
    connect(Buttonvaliduser, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonvaliduserClick(); }); });
    connect(Buttoncanceluser, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtoncanceluserClick(); }); });

    // ---- Bindings
    GroupBoxBindings = new QGroupBox("Bindings", client);
    GroupBoxBindings->setObjectName("GroupBoxBindings");
    GroupBoxBindings->setGeometry(445, 158, 171, 306);
    QWidget* b = GroupBoxBindings;

    // Two columns, IP and Port; row 0 holds the titles.
    AdvStringGrid2 = new TAdvStringGrid(2, b);
    AdvStringGrid2->setObjectName("AdvStringGrid2");
    AdvStringGrid2->setGeometry(6, 20, 159, 196);
    AdvStringGrid2->SetCells(0, 0, "IP");
    AdvStringGrid2->SetCells(1, 0, "Port");
    AdvStringGrid2->SetColWidth(0, 113);
    AdvStringGrid2->SetColWidth(1, 43);
    AdvStringGrid2->OnClickCell = [this](TAdvStringGrid* sender, int row, int col) {
        Guarded([&] { AdvStringGrid2ClickCell(sender, row, col); });
    };

    MakeLabel(b, "ip", 6, 222);
    MakeLabel(b, "port", 112, 222);
    Editip = MakeEdit(b, "Editip", 6, 238, 102);
    Editport = MakeEdit(b, "Editport", 112, 238, 53);
    ButtonAddbind = MakeButton(b, "ButtonAddbind", "+", "Add", 6, 270);
    ButtonDelBind = MakeButton(b, "ButtonDelBind", "-", "Delete", 35, 270);
    ButtonValidBind = MakeButton(b, "ButtonValidBind", "V", "Apply updates", 64, 270);
    ButtonCancelbind = MakeButton(b, "ButtonCancelbind", "C", "Cancel updates", 93, 270);
    labelmodbind = MakeModeLabel(b, "labelmodbind");

    connect(ButtonAddbind, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonAddbindClick(); }); });
    connect(ButtonDelBind, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonDelBindClick(); }); });
    connect(ButtonValidBind, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonValidBindClick(); }); });
    connect(ButtonCancelbind, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonCancelbindClick(); }); });

    // ---- Time server
    GroupBoxTimer = new QGroupBox("Time server Parametres", client);
    GroupBoxTimer->setObjectName("GroupBoxTimer");
    GroupBoxTimer->setGeometry(8, 468, 608, 58);
    QWidget* t = GroupBoxTimer;
    TIMERACTIF = MakeCheck(t, "TIMERACTIF", "Listenning", 16, 26);
    MakeLabel(t, "On TCP Port", 122, 28);
    TIMERPORT = MakeSpin(t, "TIMERPORT", 37, 200, 24, 90);
}

// Shows the text of a std::exception, or "Unknown error" for anything else. Whatever the handler
// changed before the throw stays changed.
void TForm1::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowErrorMessage(e.what());
    } catch (...) {
        ShowErrorMessage("Unknown error");
    }
}

// ------------------------------------------------------------ start and display

void TForm1::FormCreate() {
    // Two separate Guarded calls, so a failing service query does not stop the parameters from
    // loading.
    Guarded([this] { RefreshServiceMenu(); });
    Guarded([this] {
        TFTPPARAM parameters;
        std::vector<TBindingLine> bindingLines;
        std::string failure;
        try {
            // Any exception other than EIniFileException skips ShowParameters, and the widgets
            // keep the defaults that BuildWindow gave them.
            ReadParameters(parameters, false, ProgramFolder(), &bindingLines);
        } catch (const EIniFileException& e) {
            // Only the write-back failed: the set holds what the file says.
            failure = e.what();
        }
        // The values read are on screen before the write-back error is reported.
        ShowParameters(parameters, bindingLines);
        if (!failure.empty()) {
            ShowErrorMessage(failure);
        }
    });
}

void TForm1::ShowParameters(const TFTPPARAM& p, const std::vector<TBindingLine>& bindingLines) {
    ACTIF->setChecked(p.ACTIF == "Y");
    LOG->setChecked(p.LOG == "Y");
    REQUIREPASVFROMESAMEIP->setChecked(p.REQUIREPASVFROMESAMEIP == "Y");
    REQUIREPORTFROMESAMEIP->setChecked(p.REQUIREPORTFROMESAMEIP == "Y");
    PERMITCCC->setChecked(p.PERMITCCC == "Y");
    TIMERACTIF->setChecked(p.TIMERACTIF == "Y");

    // Numeric parameters are stored as text and converted to the spin boxes' integers here.
    PORT->SetValue(StrToInt(p.PORT));
    DEFAULTDATAPORT->SetValue(StrToInt(p.DEFAULTDATAPORT));
    TIMEOUT->SetValue(StrToInt(p.TIMEOUT));
    PASSWORDATTEMPTS->SetValue(StrToInt(p.PASSWORDATTEMPTS));
    MAXCONNECTIONS->SetValue(StrToInt(p.MAXCONNECTIONS));
    PASVBOUNDPORTMIN->SetValue(StrToInt(p.PASVBOUNDPORTMIN));
    PASVBOUNDPORTMAX->SetValue(StrToInt(p.PASVBOUNDPORTMAX));
    TIMERPORT->SetValue(StrToInt(p.TIMERPORT));

    // The grids now show the file: nothing is pending removal.
    removed_ = TRemovedEntries();
    // Removes every row after the title row: RowCount() - 1 rows starting at row 1, which is 0
    // rows when only the titles are left.
    AdvStringGrid1->RemoveRows(1, AdvStringGrid1->RowCount() - 1);
    AdvStringGrid2->RemoveRows(1, AdvStringGrid2->RowCount() - 1);

    for (const TFTPUSERPARAM& user : p.USERS) {
        const int row = AppendRow(AdvStringGrid1);
        AdvStringGrid1->SetCells(0, row, user.USERNAME);
        AdvStringGrid1->SetCells(1, row, user.PASSWORD);
        AdvStringGrid1->SetCells(2, row, user.ROOTPATH);
        // Widens the root path column to fit after each user is added.
        AdvStringGrid1->AutoSizeColumn(2);
    }
    // Binding rows come from BindingRows, so bindings without an address show the reader's own
    // lines.
    for (const TBindingRow& binding : BindingRows(p.BINDINGS, bindingLines)) {
        const int row = AppendRow(AdvStringGrid2);
        AdvStringGrid2->SetCells(0, row, binding.IP);
        AdvStringGrid2->SetCells(1, row, binding.Port);
    }
}

// ------------------------------------------------------------ grids

void TForm1::AdvStringGrid1ClickCell(TAdvStringGrid* /*sender*/, int ARow, int /*ACol*/) {
    // A click on the title row is ignored.
    if (ARow < 1) {
        return;
    }
    SetText(Editusername, AdvStringGrid1->Cells(0, ARow));
    // The real password, not the mask, so that applying a change keeps it.
    SetText(EditPassword, AdvStringGrid1->Cells(1, ARow));
    SetText(EditRootPath, AdvStringGrid1->Cells(2, ARow));
    // Switches to modify mode. V then changes the row whose name matches the edit box, which is
    // not necessarily the row that was clicked.
    labelmod->setText(kModeModifying);
}

void TForm1::AdvStringGrid2ClickCell(TAdvStringGrid* /*sender*/, int ARow, int /*ACol*/) {
    if (ARow < 1) {
        return;
    }
    SetText(Editip, AdvStringGrid2->Cells(0, ARow));
    SetText(Editport, AdvStringGrid2->Cells(1, ARow));
    labelmodbind->setText(kModeModifying);
}

// ------------------------------------------------------------ users

void TForm1::ButtonaddUserClick() {
    // Add mode only clears the edit boxes; no row is created until V passes its checks.
    labelmod->setText(kModeAdding);
    Editusername->clear();
    EditPassword->clear();
    EditRootPath->clear();
}

void TForm1::ButtoncanceluserClick() {
    labelmod->setText(kModeIdle);
    Editusername->clear();
    EditPassword->clear();
    EditRootPath->clear();
}

// Deletes only the first selected row and records its name in removed_, so Save can remove that
// entry from the file. The mode returns to idle, but the edit boxes keep their text.
void TForm1::ButtondeluserClick() {
    if (AdvStringGrid1->SelectedRowCount() == 0) {
        return;
    }
    const int row = AdvStringGrid1->SelectedRow(0);
    removed_.UserNames.push_back(AdvStringGrid1->Cells(0, row));
    AdvStringGrid1->RemoveRows(row, 1);
    labelmod->setText(kModeIdle);
}

void TForm1::ButtonvaliduserClick() {
    const std::string mode = labelmod->text().toStdString();
    const std::string name = Trim(Text(Editusername));
    const std::string password = Trim(Text(EditPassword));
    const std::string rootPath = Text(EditRootPath);
    // Returns without a message if there is no mode, the name or password is empty after trimming,
    // or the root path (not trimmed) is not an existing folder.
    if (mode.empty() || password.empty() || name.empty() || !DirectoryExists(rootPath)) {
        return;
    }
    if (!IsStorableUserName(name)) {
        ShowMessage(name + " is not a valid user name");
        return;
    }
    // The match ignores case, so adding "bob" is refused while "Bob" exists.
    const int row = FindRow(AdvStringGrid1, 0, name);
    if (mode == kModeAdding && row >= 1) {
        ShowMessage(name + " already exists");
        return;
    }
    if (mode == kModeModifying && row < 1) {
        ShowMessage(name + " not found");
        return;
    }
    // The mode is not reset after applying. In add mode, a second V with a new name adds another
    // row.
    const int target = mode == kModeAdding ? AppendRow(AdvStringGrid1) : row;
    AdvStringGrid1->SetCells(0, target, name);
    AdvStringGrid1->SetCells(1, target, password);
    // The root path is always stored with a trailing "/".
    AdvStringGrid1->SetCells(2, target, WithTrailingDelimiter(rootPath));
}

void TForm1::ButtonexploreClick() {
    // The form is the QObject owner, but the unique_ptr deletes the dialog first, when the handler
    // returns.
    auto dialog = std::make_unique<TFolderDialog>(this);
    dialog->Caption = "Select a rootdir for this user";
    dialog->Options = TFolderOptions{fdoNewDialogStyle, fdoNoNewFolderButton};
    const std::string current = Text(EditRootPath);
    // The dialog starts at the current text only if that text names an existing folder; otherwise
    // it starts at its own default.
    if (DirectoryExists(current)) {
        dialog->Directory = current;
    }
    if (dialog->Execute()) {
        SetText(EditRootPath, WithTrailingDelimiter(dialog->Directory));
    }
}

// ------------------------------------------------------------ bindings

void TForm1::ButtonAddbindClick() {
    labelmodbind->setText(kModeAdding);
    Editip->clear();
    Editport->clear();
}

void TForm1::ButtonCancelbindClick() {
    labelmodbind->setText(kModeIdle);
    Editip->clear();
    Editport->clear();
}

void TForm1::ButtonDelBindClick() {
    if (AdvStringGrid2->SelectedRowCount() == 0) {
        return;
    }
    const int row = AdvStringGrid2->SelectedRow(0);
    // The removal is recorded by the IP cell, which is also the key FindRow uses for bindings.
    removed_.BindingKeys.push_back(AdvStringGrid2->Cells(0, row));
    AdvStringGrid2->RemoveRows(row, 1);
    labelmodbind->setText(kModeIdle);
    Editip->clear();
    Editport->clear();
}

void TForm1::ButtonValidBindClick() {
    const std::string mode = labelmodbind->text().toStdString();
    const std::string ip = Trim(Text(Editip));
    const std::string portText = Text(Editport);
    // The port must parse as an integer of at least 0; for example, "21" is accepted, while "-1"
    // or "x" returns without a message.
    int32_t port = 0;
    if (mode.empty() || ip.empty() || Trim(portText).empty() || !TryStrToInt(portText, port) ||
        port < 0) {
        return;
    }
    if (!IsStorableBindingIP(ip)) {
        ShowMessage(ip + " is not a valid IP");
        return;
    }
    // Rows are matched by IP without regard to case, so each IP has at most one row; changing its
    // port needs modify mode.
    const int row = FindRow(AdvStringGrid2, 0, ip);
    if (mode == kModeAdding && row >= 1) {
        ShowMessage(ip + " already exists");
        return;
    }
    if (mode == kModeModifying && row < 1) {
        ShowMessage(ip + " not found");
        return;
    }
    const int target = mode == kModeAdding ? AppendRow(AdvStringGrid2) : row;
    AdvStringGrid2->SetCells(0, target, ip);
    // The port is stored trimmed.
    AdvStringGrid2->SetCells(1, target, Trim(portText));
}

// ------------------------------------------------------------ parameter file

TFTPPARAM TForm1::CollectParameters() const {
    TFTPPARAM p;
    p.FILEFOUND = true;
    p.ACTIF = Flag(ACTIF);
    p.LOG = Flag(LOG);
    p.REQUIREPASVFROMESAMEIP = Flag(REQUIREPASVFROMESAMEIP);
    p.REQUIREPORTFROMESAMEIP = Flag(REQUIREPORTFROMESAMEIP);
    p.PERMITCCC = Flag(PERMITCCC);
    p.TIMERACTIF = Flag(TIMERACTIF);
    p.PORT = IntToStr(PORT->Value());
    p.DEFAULTDATAPORT = IntToStr(DEFAULTDATAPORT->Value());
    p.TIMEOUT = IntToStr(TIMEOUT->Value());
    p.PASSWORDATTEMPTS = IntToStr(PASSWORDATTEMPTS->Value());
    p.MAXCONNECTIONS = IntToStr(MAXCONNECTIONS->Value());
    p.PASVBOUNDPORTMIN = IntToStr(PASVBOUNDPORTMIN->Value());
    p.PASVBOUNDPORTMAX = IntToStr(PASVBOUNDPORTMAX->Value());
    p.TIMERPORT = IntToStr(TIMERPORT->Value());
    // No control sets it: the editor writes it empty, which reads as "N".
    p.ALLOWANONYMOUS = "";
    p.USERS.clear();
    // Users are written in grid order, starting after the title row.
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r) {
        TFTPUSERPARAM user;
        user.USERNAME = AdvStringGrid1->Cells(0, r);
        user.PASSWORD = AdvStringGrid1->Cells(1, r);
        user.ROOTPATH = AdvStringGrid1->Cells(2, r);
        p.USERS.push_back(user);
    }
    p.BINDINGS.clear();
    for (int r = 1; r < AdvStringGrid2->RowCount(); ++r) {
        p.BINDINGS.push_back(
            BindingRowText(AdvStringGrid2->Cells(0, r), AdvStringGrid2->Cells(1, r)));
    }
    return p;
}

void TForm1::WriteParameters(const std::string& path) {
    // removed_ is cleared only after WriteParameterFile returns. If it throws, the pending
    // removals are kept for the next Save.
    WriteParameterFile(path, CollectParameters(), removed_);
    removed_ = TRemovedEntries();
}

void TForm1::Save1Click() {
    // An empty result means no parameter file was found in the program folder.
    std::string path = GetParameterFileName(ProgramFolder());
    if (path.empty()) {
        // No parameter file yet: create the one the service looks for by default.
        path = ProgramFolder() + "/" + DefaultParameterFileName;
    }
    WriteParameters(path);
    // Saving does not restart the service; the running service keeps its old parameters until it
    // is restarted.
    ShowMessage("Remember to restart service");
}

void TForm1::Quit2Click() {
    close();
}

// ------------------------------------------------------------ service

void TForm1::RefreshServiceMenu() {
    // Skipped while a wait is in progress. That wait runs the event loop, so the Service menu's
    // aboutToShow can fire in the meantime.
    if (serviceBusy_) {
        // The items stay disabled until the operation in progress ends.
        return;
    }
    // The service queries return "OK" for yes; any other text counts as no.
    const bool registered = IsServiceRegistered(kServiceName) == "OK";
    // When the service is not registered, the whole Service menu is disabled and its three items
    // keep their last states.
    Service1->menuAction()->setEnabled(registered);
    Register1->setEnabled(!registered);
    Unregister1->setEnabled(registered);
    if (registered) {
        const bool running = IsServiceRunning(kServiceName) == "OK";
        Restart1->setEnabled(running);
        Stop1->setEnabled(running);
        Start1->setEnabled(!running);
    }
}

// Saves the enabled state of the six actions, disables them, sets serviceBusy_, and runs `wait`.
// TRestore's destructor restores the states and clears the flag whether `wait` returns or throws,
// and the result of `wait` is passed through.
std::string TForm1::WhileServiceBusy(const std::function<std::string()>& wait) {
    // Gives the items back as they were however the wait ends.
    struct TRestore {
        bool& busy;
        std::vector<std::pair<QAction*, bool>> items;
        ~TRestore() {
            busy = false;
            for (const auto& [item, enabled] : items) {
                item->setEnabled(enabled);
            }
        }
    } restore{serviceBusy_, {}};
    for (QAction* item :
         {Service1->menuAction(), Restart1, Stop1, Start1, Register1, Unregister1}) {
        restore.items.emplace_back(item, item->isEnabled());
        item->setEnabled(false);
    }
    serviceBusy_ = true;
    return wait();
}

std::string TForm1::StopAndWait() {
    // PauseWithEvents is the pause used between checks, so the window keeps painting while the
    // stop completes or the deadline passes.
    return WhileServiceBusy(
        [] { return StopServiceWait(kServiceName, kServiceWaitDeadlineMs, PauseWithEvents); });
}

void TForm1::Register1Click() {
    // The menu is refreshed after an install attempt whether or not it succeeded.
    if (IsServiceRegistered(kServiceName) == "OK") {
        ShowMessage("service already registred");
        return;
    }
    if (InstallService(kServiceName, ProgramFolder()) != "OK") {
        ShowMessage("Cannot register");
    }
    RefreshServiceMenu();
}

void TForm1::Unregister1Click() {
    if (IsServiceRegistered(kServiceName) != "OK") {
        ShowMessage("service not registred");
        return;
    }
    if (RemoveService(kServiceName) != "OK") {
        ShowMessage("Cannot unregister");
    }
    RefreshServiceMenu();
}

void TForm1::StartFromImagePath() {
    const std::string path = GetServiceImagePath(kServiceName);
    // A program file that is gone is a failed start, not a silent no-op.
    if (!FileExists(path) || LaunchService(kServiceName) != "OK") {
        ShowMessage("Cannot start");
    } else {
        // The menu must show the state the service reaches, not its start.
        WhileServiceBusy([] {
            return WaitServiceStarted(kServiceName, kServiceWaitDeadlineMs, PauseWithEvents);
        });
    }
    RefreshServiceMenu();
}

void TForm1::Start1Click() {
    if (IsServiceRegistered(kServiceName) != "OK") {
        ShowMessage("service not registred");
        return;
    }
    if (IsServiceRunning(kServiceName) == "OK") {
        ShowMessage("service already running");
        return;
    }
    StartFromImagePath();
}

void TForm1::Stop1Click() {
    if (IsServiceRegistered(kServiceName) != "OK") {
        ShowMessage("service not registred");
        return;
    }
    if (IsServiceRunning(kServiceName) != "OK") {
        // A service that is already stopped only refreshes the menu, so it matches reality.
        RefreshServiceMenu();
        return;
    }
    // The menu is refreshed only on success. On failure, WhileServiceBusy has already restored the
    // items to their earlier states.
    if (StopAndWait() == "OK") {
        RefreshServiceMenu();
    } else {
        ShowMessage("Cannot stop");
    }
}

void TForm1::Restart1Click() {
    if (IsServiceRegistered(kServiceName) != "OK") {
        ShowMessage("service not registred");
        return;
    }
    // Stops only a running service; a stopped one is simply started.
    if (IsServiceRunning(kServiceName) == "OK" && StopAndWait() != "OK") {
        ShowMessage("Cannot stop");
        return;
    }
    StartFromImagePath();
}
