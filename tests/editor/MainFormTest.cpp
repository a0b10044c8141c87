/*
 * Tests the Qt form TForm1, which shows and edits an FTP parameter file. Each test gets a fresh
 * temporary folder with a bin folder and three FTP root folders. A test may write a parameter file
 * and name it in the registry, then builds the form, which reads the file as it is constructed.
 * Tests drive the form only through its widgets: line edits, button clicks, grid row clicks and
 * menu actions. They check the grids, the "a"/"m" mode labels, the recorded messages and the exact
 * bytes on disk. Round trips reopen the form or call ReadParameters to see what a later read makes
 * of a save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include "EditorTestSupport.h"
#include "MainForm.h"
#include "Registry.h"
#include "SpinEdit.h"
#include "StringGrid.h"

namespace {

// Every test gets a new fixture, so each has its own temporary folder, parameter path and message
// record, and nothing carries over between tests.
class MainFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application object must exist before any widget is built. The alice, bob and carol
        // folders exist so that root-path checks pass, while ftp/none is never made and serves as
        // the missing-folder case.
        EnsureApplication();
        MakeDirectory(dir_ / "bin");
        MakeDirectory(dir_ / "ftp/alice");
        MakeDirectory(dir_ / "ftp/bob");
        MakeDirectory(dir_ / "ftp/carol");
        // Only the path is set here. Tests that never call UseParameterFile run without a
        // parameter file and see the reader's defaults.
        iniPath_ = dir_ / "quaylon.ini";
    }

    // The parameter file that the registry names.
    void UseParameterFile(const std::string& content) {
        // This must run before OpenForm, because the form reads the file named in the registry
        // when it is built.
        WriteFileText(iniPath_, content);
        TRegistry registry;
        // The true argument asks OpenKey to create the key if needed. An ASSERT inside a void
        // helper aborts only the helper, not the calling test.
        ASSERT_TRUE(registry.OpenKey("\\Software\\quaylon", true));
        registry.WriteString("inifilename", iniPath_);
    }

    // A file with the FTP server on, two users and two bindings.
    std::string TwoUsersFile() const {
        // MAXCONNECTIONS=50 lies above the control's range and loads as 20.
        // REQUIREPASVFROMESAMEIP=N differs from the reader default of Y. Bob's root ends with a
        // slash and alice's does not, so the delimiter rules show. Alice's password holds a space,
        // and the bindings use the '=' form.
        return "[FTP]\nACTIF=Y\nPORT=2121\nTIMEOUT=60\nLOG=Y\nALLOWANONYMOUS=Y\n"
               "DEFAULTDATAPORT=2020\nPASSWORDATTEMPTS=4\nPERMITCCC=Y\n"
               "REQUIREPASVFROMESAMEIP=N\nREQUIREPORTFROMESAMEIP=Y\nMAXCONNECTIONS=50\n"
               "PASVBOUNDPORTMIN=50000\nPASVBOUNDPORTMAX=50100\n"
               "[TIMER]\nACTIF=Y\nPORT=3737\n"
               "[USERNAMES]\nalice=\nbob=\n"
               "[alice]\nPASSWORD=wonder land\nROOTPATH=" +
               (dir_ / "ftp/alice") + "\n[bob]\nPASSWORD=builder\nROOTPATH=" + (dir_ / "ftp/bob/") +
               "\n[BINDINGS]\n127.0.0.1=2121\n10.0.0.1=21\n";
    }

    // Each call builds a new form that reads whatever the file holds at that moment. The bin
    // folder is where a save with no parameter file creates the default file.
    std::unique_ptr<TForm1> OpenForm() { return std::make_unique<TForm1>(dir_ / "bin"); }

    template <typename T>
    static T* Find(TForm1& form, const char* name) {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A missing widget is reported by its name.
        T* widget = form.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // A click on a data row of a shown grid, as the user makes it.
    static void ClickRow(TAdvStringGrid* grid, int row) {
        // Grid row numbers count the header as row 0, but model indexes start at the first data
        // row, so grid row 3 is model row 2. visualRect is only meaningful once the form is shown.
        const QRect cell = grid->visualRect(grid->model()->index(row - 1, 0));
        // The click goes to the viewport, so the grid's own click handling runs, as it would for a
        // user.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    }

    // This works on a form that is not shown. It selects the row and then calls the click handler
    // with column 0 by hand, as a real click would. With no handler set, only the selection
    // changes.
    static void SelectRow(TAdvStringGrid* grid, int row) {
        grid->SelectRow(row);
        if (grid->OnClickCell) {
            grid->OnClickCell(grid, row, 0);
        }
    }

    static void Fill(QLineEdit* edit, const std::string& text) {
        edit->setText(QString::fromStdString(text));
    }

    // Row 0, the header, is skipped. Values come from Cells, not from item text, so passwords come
    // back unmasked. A grid holding only its header gives an empty vector.
    static std::vector<std::vector<std::string>> Rows(const TAdvStringGrid* grid) {
        std::vector<std::vector<std::string>> rows;
        for (int r = 1; r < grid->RowCount(); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < grid->ColCount(); ++c) {
                row.push_back(grid->Cells(c, r));
            }
            rows.push_back(row);
        }
        return rows;
    }

    TPlatformScope platform_;
    TTempDir dir_;
    std::string iniPath_;
    // Loops that reopen the form also make their own TMessageRecorder, so each pass is checked
    // against its own record.
    TMessageRecorder messages_;
};

using Rows_t = std::vector<std::vector<std::string>>;

// ------------------------------------------------------------------ window

TEST_F(MainFormTest, WindowHasItsCaptionFixedSizeAndNamedControls) {
    auto form = OpenForm();
    // The fixed size is shown by the minimum size equalling the maximum size, and by the missing
    // maximise and minimise buttons.
    EXPECT_EQ(form->windowTitle(), "Quaylon IniFile pellmore");
    EXPECT_EQ(form->centralWidget()->size(), QSize(624, 531));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);

    // Each Find records a failure naming the control if it is missing.
    for (const char* name :
         {"PORT", "DEFAULTDATAPORT", "TIMEOUT", "PASSWORDATTEMPTS", "MAXCONNECTIONS",
          "PASVBOUNDPORTMIN", "PASVBOUNDPORTMAX", "TIMERPORT"}) {
        Find<TSpinEdit>(*form, name);
    }
    const std::pair<const char*, const char*> checks[] = {
        {"LOG", "Log all"},
        {"ACTIF", "Listenning"},
        {"REQUIREPASVFROMESAMEIP", "Require PASV from same IP"},
        {"REQUIREPORTFROMESAMEIP", "Require PORT from same IP"},
        {"PERMITCCC", "PermitCCC"},
        {"TIMERACTIF", "Listenning"},
    };
    for (const auto& [name, caption] : checks) {
        EXPECT_EQ(Find<QCheckBox>(*form, name)->text(), caption);
    }
    const std::tuple<const char*, const char*, const char*> buttons[] = {
        {"Buttonexplore", "..", "Change - Explore"},
        {"ButtonaddUser", "+", "Add"},
        {"Buttondeluser", "-", "Delete"},
        {"Buttonvaliduser", "V", "Apply updates"},
        {"Buttoncanceluser", "C", "Cancel updates"},
        {"ButtonAddbind", "+", "Add"},
        {"ButtonDelBind", "-", "Delete"},
        {"ButtonValidBind", "V", "Apply updates"},
        {"ButtonCancelbind", "C", "Cancel updates"},
    };
    for (const auto& [name, caption, hint] : buttons) {
        auto* button = Find<QPushButton>(*form, name);
        EXPECT_EQ(button->text(), caption);
        EXPECT_EQ(button->toolTip(), hint);
    }
    for (const char* name :
         {"Editusername", "EditPassword", "EditRootPath", "Editip", "Editport"}) {
        Find<QLineEdit>(*form, name);
    }
    EXPECT_EQ(Find<QLineEdit>(*form, "EditPassword")->echoMode(), QLineEdit::Password);
    // isVisibleTo answers before the form is shown. Both mode labels start hidden.
    EXPECT_FALSE(Find<QLabel>(*form, "labelmod")->isVisibleTo(form.get()));
    EXPECT_FALSE(Find<QLabel>(*form, "labelmodbind")->isVisibleTo(form.get()));

    auto* users = Find<TAdvStringGrid>(*form, "AdvStringGrid1");
    EXPECT_EQ(users->Cells(0, 0), "Name");
    EXPECT_EQ(users->Cells(1, 0), "Password");
    EXPECT_EQ(users->Cells(2, 0), "RootPath");
    EXPECT_EQ(users->ColWidth(0), 79);
    EXPECT_EQ(users->ColWidth(1), 85);
    auto* bindings = Find<TAdvStringGrid>(*form, "AdvStringGrid2");
    EXPECT_EQ(bindings->Cells(0, 0), "IP");
    EXPECT_EQ(bindings->Cells(1, 0), "Port");
    EXPECT_EQ(bindings->ColWidth(0), 113);
    EXPECT_EQ(bindings->ColWidth(1), 43);
    EXPECT_EQ(Find<QWidget>(*form, "GroupBoxBindings")->width(), 171);
}

TEST_F(MainFormTest, MenuBarHoldsTheItemsInOrder) {
    auto form = OpenForm();
    std::vector<std::string> top;
    // These are the top-level actions in insertion order, compared together with their texts.
    for (QAction* action : form->MainMenu1->actions()) {
        top.push_back(action->text().toStdString());
    }
    EXPECT_EQ(top, (std::vector<std::string>{"Service", "Register", "Unregister", "Parameter File",
                                             "Quit"}));
    std::vector<std::string> service;
    for (QAction* action : form->Service1->actions()) {
        service.push_back(action->text().toStdString());
    }
    EXPECT_EQ(service, (std::vector<std::string>{"Restart", "Stop", "Start"}));
    std::vector<std::string> file;
    for (QAction* action : form->ParameterFile1->actions()) {
        file.push_back(action->text().toStdString());
    }
    EXPECT_EQ(file, (std::vector<std::string>{"Save", "Save as"}));
}

TEST_F(MainFormTest, QuitClosesTheWindow) {
    auto form = OpenForm();
    // The form must be shown first, so that Quit has a visible state to change.
    form->show();
    ASSERT_TRUE(form->isVisible());
    form->Quit2->trigger();
    EXPECT_FALSE(form->isVisible());
}

// ------------------------------------------------------------------ loading

TEST_F(MainFormTest, LoadShowsEverySettingAndBothGrids) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    const std::pair<const char*, int> spins[] = {
        {"PORT", 2121},
        {"DEFAULTDATAPORT", 2020},
        {"TIMEOUT", 60},
        {"PASSWORDATTEMPTS", 4},
        {"MAXCONNECTIONS", 20},  // 50 in the file: clamped by the control
        {"PASVBOUNDPORTMIN", 50000},
        {"PASVBOUNDPORTMAX", 50100},
        {"TIMERPORT", 3737},
    };
    for (const auto& [name, value] : spins) {
        EXPECT_EQ(Find<TSpinEdit>(*form, name)->Value(), value) << name;
    }
    const std::pair<const char*, bool> checks[] = {
        {"ACTIF", true},
        {"LOG", true},
        {"PERMITCCC", true},
        {"REQUIREPASVFROMESAMEIP", false},
        {"REQUIREPORTFROMESAMEIP", true},
        {"TIMERACTIF", true},
    };
    for (const auto& [name, checked] : checks) {
        EXPECT_EQ(Find<QCheckBox>(*form, name)->isChecked(), checked) << name;
    }
    // Loading keeps each root path exactly as read: alice's has no final slash and bob's keeps
    // his. Only applying a user adds the delimiter.
    EXPECT_EQ(Rows(form->AdvStringGrid1), (Rows_t{{"alice", "wonder land", dir_ / "ftp/alice"},
                                                  {"bob", "builder", dir_ / "ftp/bob/"}}));
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "21"}}));
    // Passwords are masked on screen.
    EXPECT_NE(form->AdvStringGrid1->item(0, 1)->text(), "wonder land");
    // After a load, neither grid is in add or modify mode.
    EXPECT_EQ(form->labelmod->text(), "");
    EXPECT_EQ(form->labelmodbind->text(), "");
    // A file that needs no rewrite on load raises no message of any kind.
    EXPECT_TRUE(messages_.All().empty());
}

TEST_F(MainFormTest, WithoutParameterFileTheReaderDefaultsShow) {
    auto form = OpenForm();
    EXPECT_FALSE(form->ACTIF->isChecked());
    EXPECT_FALSE(form->TIMERACTIF->isChecked());
    EXPECT_FALSE(form->LOG->isChecked());
    EXPECT_FALSE(form->PERMITCCC->isChecked());
    EXPECT_TRUE(form->REQUIREPASVFROMESAMEIP->isChecked());
    EXPECT_TRUE(form->REQUIREPORTFROMESAMEIP->isChecked());
    EXPECT_EQ(form->PORT->Value(), 21);
    EXPECT_EQ(form->DEFAULTDATAPORT->Value(), 20);
    EXPECT_EQ(form->TIMEOUT->Value(), 180);
    EXPECT_EQ(form->PASSWORDATTEMPTS->Value(), 3);
    EXPECT_EQ(form->MAXCONNECTIONS->Value(), 5);
    EXPECT_EQ(form->TIMERPORT->Value(), 37);
    // A row count of 1 is the header alone.
    EXPECT_EQ(form->AdvStringGrid1->RowCount(), 1);
    EXPECT_EQ(form->AdvStringGrid2->RowCount(), 1);
    EXPECT_TRUE(messages_.All().empty());
}

TEST_F(MainFormTest, BindingsSplitAtTheFirstColonOrEqualsSign) {
    auto form = OpenForm();
    TFTPPARAM p;
    p.BINDINGS = {"127.0.0.1:2121", "::1:21", "10.0.0.1=21", "10.0.0.2", "10.0.0.3:"};
    form->ShowParameters(p);
    // With no line of a file to show, an address that begins with a colon
    // keeps everything up to the last one.
    EXPECT_EQ(Rows(form->AdvStringGrid2),
              (Rows_t{{"127.0.0.1", "2121"}, {"::1", "21"}, {"10.0.0.1", "21"}, {"10.0.0.3", ""}}));
}

TEST_F(MainFormTest, ServerOffShowsNoUsersAndOnlyTheDefaultBinding) {
    std::string content = TwoUsersFile();
    // The first "ACTIF=Y" is the one in [FTP], which comes before [TIMER]. Seven characters are
    // replaced, so the timer stays on.
    content.replace(content.find("ACTIF=Y"), 7, "ACTIF=N");
    UseParameterFile(content);
    auto form = OpenForm();
    EXPECT_EQ(form->AdvStringGrid1->RowCount(), 1);
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"0.0.0.0", "2121"}}));
    // Loading with the server off still leaves the user sections in the file.
    EXPECT_NE(ReadFileText(iniPath_).find("[alice]"), std::string::npos);
}

TEST_F(MainFormTest, UnwritableFileShowsTheValuesReadAndTheError) {
    // A value that the reader normalises, so that its write-back must happen.
    std::string content = TwoUsersFile();
    // Nine characters, "PORT=2121", become the ten of "PORT=02121". The reader reads this as 2121
    // and must write the normalised value back.
    content.replace(content.find("PORT=2121"), 9, "PORT=02121");
    UseParameterFile(content);
    // Mode 0444 makes the file read-only, so the write-back on load fails.
    ASSERT_EQ(chmod(iniPath_.c_str(), 0444), 0);
    auto form = OpenForm();
    // One error is reported, yet the form still shows every value read (below). The file keeps its
    // original bytes.
    EXPECT_EQ(messages_.Errors, std::vector<std::string>{"Impossible d'écrire dans " + iniPath_});
    EXPECT_EQ(form->PORT->Value(), 2121);
    EXPECT_EQ(form->TIMEOUT->Value(), 60);
    EXPECT_EQ(form->MAXCONNECTIONS->Value(), 20);
    EXPECT_TRUE(form->ACTIF->isChecked());
    EXPECT_TRUE(form->TIMERACTIF->isChecked());
    EXPECT_EQ(Rows(form->AdvStringGrid1).size(), 2u);
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "21"}}));
    EXPECT_EQ(ReadFileText(iniPath_), content);
}

// ------------------------------------------------------------------ users

TEST_F(MainFormTest, AddingAUserAppendsTrimmedValuesWithAFinalDelimiter) {
    auto form = OpenForm();
    // The add button puts the form in add mode, shown as "a".
    form->ButtonaddUser->click();
    EXPECT_EQ(form->labelmod->text(), "a");
    Fill(form->Editusername, "  carol ");
    Fill(form->EditPassword, " s3cret ");
    Fill(form->EditRootPath, dir_ / "ftp/carol");
    form->Buttonvaliduser->click();
    // Name and password are trimmed, and the root path gains a final slash.
    EXPECT_EQ(Rows(form->AdvStringGrid1), (Rows_t{{"carol", "s3cret", dir_ / "ftp/carol/"}}));
    EXPECT_TRUE(messages_.All().empty());
    // Mode and boxes stay: applying again finds the new row.
    EXPECT_EQ(form->labelmod->text(), "a");
    form->Buttonvaliduser->click();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"carol already exists"});
    // Two rows: the header and carol.
    EXPECT_EQ(form->AdvStringGrid1->RowCount(), 2);
}

TEST_F(MainFormTest, DuplicateUserNamesAreFoundWithoutCaseOrBlanks) {
    UseParameterFile(TwoUsersFile());
    // Each pass reopens the form from the same file. The message quotes the trimmed typed text,
    // not the stored name.
    for (const char* typed : {"ALICE", " alice", "Bob  "}) {
        auto form = OpenForm();
        TMessageRecorder recorder;
        form->ButtonaddUser->click();
        Fill(form->Editusername, typed);
        Fill(form->EditPassword, "x");
        Fill(form->EditRootPath, dir_ / "ftp/carol");
        form->Buttonvaliduser->click();
        EXPECT_EQ(recorder.Messages, std::vector<std::string>{Trim(typed) + " already exists"});
        // Three rows: the header, alice and bob, unchanged.
        EXPECT_EQ(form->AdvStringGrid1->RowCount(), 3) << typed;
    }
}

TEST_F(MainFormTest, IncompleteUserIsRefusedSilently) {
    struct TCase {
        bool add;
        const char* name;
        const char* password;
        std::string root;
    };
    // Each case lacks exactly one condition. The last has an empty root path.
    const TCase cases[] = {
        {false, "carol", "pw", dir_ / "ftp/carol"},  // idle mode
        {true, "carol", "   ", dir_ / "ftp/carol"},  // blank password
        {true, "  ", "pw", dir_ / "ftp/carol"},      // blank name
        {true, "carol", "pw", dir_ / "ftp/none"},    // no such folder
        {true, "carol", "pw", ""},
    };
    for (const TCase& c : cases) {
        auto form = OpenForm();
        // Without the add click the form stays idle, and apply does nothing.
        if (c.add) {
            form->ButtonaddUser->click();
        }
        Fill(form->Editusername, c.name);
        Fill(form->EditPassword, c.password);
        Fill(form->EditRootPath, c.root);
        form->Buttonvaliduser->click();
        EXPECT_EQ(form->AdvStringGrid1->RowCount(), 1)
            << c.name << "/" << c.password << "/" << c.root;
    }
    // All of these refusals are silent: no message is recorded.
    EXPECT_TRUE(messages_.All().empty());
}

TEST_F(MainFormTest, UserNamesThatWouldCorruptTheFileAreRefusedWithAMessage) {
    // The names hold '=', a bracket, a leading ';', a tab or a control character, or match a
    // section name of the file in any case ("bindings"). The message quotes the trimmed name.
    for (const char* name :
         {"a=b", "[x", "x]", ";x", "tab\tname", "be\x07ll", "USERNAMES", "bindings"}) {
        auto form = OpenForm();
        TMessageRecorder recorder;
        form->ButtonaddUser->click();
        Fill(form->Editusername, name);
        Fill(form->EditPassword, "pw");
        Fill(form->EditRootPath, dir_ / "ftp/carol");
        form->Buttonvaliduser->click();
        EXPECT_EQ(form->AdvStringGrid1->RowCount(), 1) << name;
        EXPECT_EQ(recorder.Messages,
                  std::vector<std::string>{Trim(name) + " is not a valid user name"});
    }
}

TEST_F(MainFormTest, RowClickModifiesAUserAndKeepsItsPassword) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    form->show();
    // Model index (1, 2) is grid row 2, bob, in the RootPath column. A click on any column of a
    // row selects that user.
    const QRect cell = form->AdvStringGrid1->visualRect(form->AdvStringGrid1->model()->index(1, 2));
    QTest::mouseClick(form->AdvStringGrid1->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(form->labelmod->text(), "m");
    EXPECT_EQ(form->Editusername->text(), "bob");
    EXPECT_EQ(form->EditPassword->text(), "builder");  // the text, not the mask
    EXPECT_EQ(form->EditRootPath->text().toStdString(), dir_ / "ftp/bob/");

    // Only the root path changes. The password box still holds bob's password, which modify writes
    // back unchanged.
    Fill(form->EditRootPath, dir_ / "ftp/carol/");
    form->Buttonvaliduser->click();
    EXPECT_EQ(Rows(form->AdvStringGrid1)[1],
              (std::vector<std::string>{"bob", "builder", dir_ / "ftp/carol/"}));
    EXPECT_TRUE(messages_.All().empty());

    // The row is found by its name: a changed name is not found.
    Fill(form->Editusername, "robert");
    form->Buttonvaliduser->click();
    // The grid is left as it was: header, alice and bob.
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"robert not found"});
    EXPECT_EQ(form->AdvStringGrid1->RowCount(), 3);

    // A click on the header row changes nothing.
    form->AdvStringGrid1ClickCell(form->AdvStringGrid1, 0, 0);
    EXPECT_EQ(form->Editusername->text(), "robert");
}

TEST_F(MainFormTest, CancelAndDeleteOfUsers) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    // Nothing selected: "-" does nothing.
    form->Buttondeluser->click();
    // With no row selected, delete leaves the header and both users.
    EXPECT_EQ(form->AdvStringGrid1->RowCount(), 3);

    // Grid row 1 is alice. Selecting her fills the boxes and switches to modify mode.
    SelectRow(form->AdvStringGrid1, 1);
    EXPECT_EQ(form->labelmod->text(), "m");
    form->Buttondeluser->click();
    EXPECT_EQ(Rows(form->AdvStringGrid1), (Rows_t{{"bob", "builder", dir_ / "ftp/bob/"}}));
    EXPECT_EQ(form->labelmod->text(), "");
    EXPECT_EQ(form->Editusername->text(), "alice");  // the boxes keep their text
    // The deleted name is recorded, so that saving can drop its section from the file.
    EXPECT_EQ(form->RemovedEntries().UserNames, std::vector<std::string>{"alice"});

    form->ButtonaddUser->click();
    Fill(form->Editusername, "x");
    // Cancel, unlike delete, also empties the three boxes.
    form->Buttoncanceluser->click();
    EXPECT_EQ(form->labelmod->text(), "");
    EXPECT_EQ(form->Editusername->text(), "");
    EXPECT_EQ(form->EditPassword->text(), "");
    EXPECT_EQ(form->EditRootPath->text(), "");
}

TEST_F(MainFormTest, ExploreButtonPutsTheChosenFolderInTheRootBox) {
    auto form = OpenForm();
    form->ButtonaddUser->click();
    Fill(form->EditRootPath, dir_ / "ftp");
    std::string title;
    std::string startedAt;
    // The folder dialog runs modally, so this callback must be registered before the click to
    // handle the dialog once it opens.
    OnNextModalWindow([&](QWidget* window) {
        auto* dialog = qobject_cast<QFileDialog*>(window);
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle().toStdString();
        startedAt = dialog->directory().absolutePath().toStdString();
        dialog->setDirectory(QString::fromStdString(dir_ / "ftp/carol"));
        static_cast<QDialog*>(dialog)->accept();
    });
    form->Buttonexplore->click();
    EXPECT_EQ(title, "Select a rootdir for this user");
    // The dialog starts at the folder already in the root box.
    EXPECT_EQ(startedAt, dir_ / "ftp");
    // The chosen folder gains a final slash, and add mode stays on.
    EXPECT_EQ(form->EditRootPath->text().toStdString(), dir_ / "ftp/carol/");
    EXPECT_EQ(form->labelmod->text(), "a");

    // A rejected dialog leaves the root box as it was.
    OnNextModalWindow([](QWidget* window) { qobject_cast<QDialog*>(window)->reject(); });
    form->Buttonexplore->click();
    EXPECT_EQ(form->EditRootPath->text().toStdString(), dir_ / "ftp/carol/");
}

TEST_F(MainFormTest, FolderDialogOpensCentredOverTheWindow) {
    auto form = OpenForm();
    form->show();
    // Away from the middle of the screen, where a dialog would open anyway.
    form->move(30, 20);
    QRect dialog;
    OnNextModalWindow([&](QWidget* window) {
        dialog = window->frameGeometry();
        qobject_cast<QDialog*>(window)->reject();
    });
    form->Buttonexplore->click();
    ASSERT_TRUE(dialog.isValid());
    const QPoint offset = dialog.center() - form->frameGeometry().center();
    // A Manhattan distance of at most 2 pixels allows for rounding when the dialog is centred.
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
}

// ------------------------------------------------------------------ bindings

TEST_F(MainFormTest, BindingPortRules) {
    struct TCase {
        const char* port;
        bool accepted;
        const char* stored;
    };
    // Accepted ports are stored as typed, after the leading blanks are trimmed: "$15" and "+7"
    // stay as they are. A trailing blank, a sign of minus, letters, an empty or blank box, and a
    // value too large are all refused.
    const TCase cases[] = {
        {"21", true, "21"}, {" 21", true, "21"}, {"0", true, "0"},           {"$15", true, "$15"},
        {"+7", true, "+7"}, {"21 ", false, ""},  {"-1", false, ""},          {"abc", false, ""},
        {"", false, ""},    {"  ", false, ""},   {"99999999999", false, ""},
    };
    for (const TCase& c : cases) {
        auto form = OpenForm();
        form->ButtonAddbind->click();
        Fill(form->Editip, " 10.1.1.1 ");
        Fill(form->Editport, c.port);
        form->ButtonValidBind->click();
        if (c.accepted) {
            EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"10.1.1.1", c.stored}})) << c.port;
        } else {
            EXPECT_EQ(form->AdvStringGrid2->RowCount(), 1) << c.port;
        }
    }
    // Refused ports raise no message.
    EXPECT_TRUE(messages_.All().empty());
}

TEST_F(MainFormTest, ColonBindingShowsItsLineAndOnlyRemovalChangesIt) {
    // "::1=22123" is appended after the last line of [BINDINGS], because that section ends the
    // file.
    const std::string content = TwoUsersFile() + "::1=22123\n";
    UseParameterFile(content);
    auto form = OpenForm();
    form->show();
    EXPECT_EQ(Rows(form->AdvStringGrid2),
              (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "21"}, {"::1", "22123"}}));
    // This snapshot is taken after opening, since the load may rewrite the file.
    const std::string opened = ReadFileText(iniPath_);

    form->Save1->trigger();
    const std::string saved = ReadFileText(iniPath_);
    form->Save1->trigger();
    // A second save gives the same bytes as the first.
    EXPECT_EQ(ReadFileText(iniPath_), saved);
    EXPECT_TRUE(messages_.Errors.empty());
    // The bindings stand as the file had them, read or saved.
    const auto bindingsOf = [](const std::string& text) {
        return text.substr(text.find("[BINDINGS]"));
    };
    EXPECT_EQ(bindingsOf(saved), "[BINDINGS]\n127.0.0.1=2121\n10.0.0.1=21\n::1=22123\n");
    EXPECT_EQ(bindingsOf(opened), bindingsOf(saved));

    // What applying it again would write is refused.
    ClickRow(form->AdvStringGrid2, 3);
    EXPECT_EQ(form->Editip->text(), "::1");
    EXPECT_EQ(form->Editport->text(), "22123");
    // Lines read from the file may hold "::1", but an entry applied from the boxes may not.
    form->ButtonValidBind->click();
    EXPECT_EQ(messages_.Messages.back(), "::1 is not a valid IP");

    form->ButtonDelBind->click();
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "21"}}));
    form->Save1->trigger();
    std::string removed = saved;
    // Ten characters are erased: "::1=22123\n" is 3 + 1 + 5 + 1.
    removed.erase(removed.find("::1=22123\n"), 10);
    EXPECT_EQ(ReadFileText(iniPath_), removed);
    EXPECT_EQ(Rows(OpenForm()->AdvStringGrid2),
              (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "21"}}));
}

// Opening the editor and saving, again and again, changes nothing after the
// first round, whatever the [BINDINGS] lines hold.
TEST_F(MainFormTest, ReadSaveReadIsByteStable) {
    const std::string head =
        "[FTP]\nACTIF=Y\nPORT=2121\nMAXCONNECTIONS=5\n"
        "[USERNAMES]\nalice=\n[alice]\nPASSWORD=pw\nROOTPATH=" +
        (dir_ / "ftp/alice/") + "\n[BINDINGS]\n";
    const std::pair<const char*, Rows_t> cases[] = {
        {"::1=22123\n", {{"::1", "22123"}}},
        {"127.0.0.1=2121\n::1=22123\n::ffff:10.0.0.1=21\n",
         {{"127.0.0.1", "2121"}, {"::1", "22123"}, {"::ffff:10.0.0.1", "21"}}},
        {":=1:22123\n::1=22123\n", {{":", "1:22123"}, {"::1", "22123"}}},
        {"10.0.0.1=21:22\n", {{"10.0.0.1", "21:22"}}},
        {"=2200\n", {{"", "2200"}}},
        {" ::1 = 22123 \n; a comment\n\n", {{"::1", "22123"}}},
        {"::1=1\n::1=2\n", {{"::1", "1"}, {"::1", "1"}}},
        {"", {{"0.0.0.0", "2121"}}},
    };
    for (const auto& [bindings, rows] : cases) {
        SCOPED_TRACE(bindings);
        for (const char* eol : {"\n", "\r\n"}) {
            std::string content = head + bindings;
            // This runs only for "\r\n", since eol[1] is '\0' for "\n". Each '\n' becomes "\r\n",
            // and at += 2 steps past the inserted pair so the same '\n' is not found again.
            for (size_t at = 0;
                 eol[1] != '\0' && (at = content.find('\n', at)) != std::string::npos; at += 2) {
                content.replace(at, 1, eol);
            }
            UseParameterFile(content);
            auto form = OpenForm();
            EXPECT_EQ(Rows(form->AdvStringGrid2), rows);
            // This is the file as the first open left it.
            const std::string read = ReadFileText(iniPath_);
            form->Save1->trigger();
            const std::string saved = ReadFileText(iniPath_);
            form->Save1->trigger();
            EXPECT_EQ(ReadFileText(iniPath_), saved);
            auto again = OpenForm();
            // Reopening the saved file brings it back to what the first open wrote. Saving from
            // there gives the saved bytes again, so the file cycles between two fixed states.
            EXPECT_EQ(ReadFileText(iniPath_), read);
            EXPECT_EQ(Rows(again->AdvStringGrid2), rows);
            again->Save1->trigger();
            EXPECT_EQ(ReadFileText(iniPath_), saved);
        }
    }
    EXPECT_TRUE(messages_.Errors.empty());
}

TEST_F(MainFormTest, BindingDuplicatesAndUnknownIPsAreReported) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    form->ButtonAddbind->click();
    // The IP is trimmed before the duplicate check.
    Fill(form->Editip, " 127.0.0.1");
    Fill(form->Editport, "2222");
    form->ButtonValidBind->click();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"127.0.0.1 already exists"});

    // Grid row 2 is 10.0.0.1. Selecting it fills both boxes and enters modify mode.
    SelectRow(form->AdvStringGrid2, 2);
    EXPECT_EQ(form->labelmodbind->text(), "m");
    EXPECT_EQ(form->Editip->text(), "10.0.0.1");
    EXPECT_EQ(form->Editport->text(), "21");
    Fill(form->Editport, "2100");
    form->ButtonValidBind->click();
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"127.0.0.1", "2121"}, {"10.0.0.1", "2100"}}));
    // A binding is found by its IP, so a changed IP is not found.
    Fill(form->Editip, "10.0.0.9");
    form->ButtonValidBind->click();
    EXPECT_EQ(messages_.Messages.back(), "10.0.0.9 not found");
}

TEST_F(MainFormTest, BindingIPsThatWouldCorruptTheFileAreRefusedWithAMessage) {
    // Only the first element of the message, the IP, is checked for each refused entry.
    for (const char* ip : {"::1", "a=b", "[x", ";x"}) {
        auto form = OpenForm();
        TMessageRecorder recorder;
        form->ButtonAddbind->click();
        Fill(form->Editip, ip);
        Fill(form->Editport, "21");
        form->ButtonValidBind->click();
        EXPECT_EQ(form->AdvStringGrid2->RowCount(), 1) << ip;
        EXPECT_EQ(recorder.Messages,
                  std::vector<std::string>{std::string(ip) + " is not a valid IP"});
    }
}

TEST_F(MainFormTest, CancelAndDeleteOfBindings) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    form->ButtonDelBind->click();  // nothing selected
    EXPECT_EQ(form->AdvStringGrid2->RowCount(), 3);
    // Grid row 1 is 127.0.0.1.
    SelectRow(form->AdvStringGrid2, 1);
    form->ButtonDelBind->click();
    EXPECT_EQ(Rows(form->AdvStringGrid2), (Rows_t{{"10.0.0.1", "21"}}));
    EXPECT_EQ(form->labelmodbind->text(), "");
    // Deleting a binding also empties its boxes, unlike deleting a user.
    EXPECT_EQ(form->Editip->text(), "");
    EXPECT_EQ(form->Editport->text(), "");
    // The deleted key is recorded, so that saving can remove its line from the file.
    EXPECT_EQ(form->RemovedEntries().BindingKeys, std::vector<std::string>{"127.0.0.1"});

    form->ButtonAddbind->click();
    Fill(form->Editip, "1.2.3.4");
    form->ButtonCancelbind->click();
    EXPECT_EQ(form->labelmodbind->text(), "");
    EXPECT_EQ(form->Editip->text(), "");
}

// ------------------------------------------------------------------ saving

TEST_F(MainFormTest, SaveWritesEveryKeyInOrderIntoANewFile) {
    auto form = OpenForm();
    // Fields left unset keep the TFTPPARAM defaults, which are written below.
    TFTPPARAM p;
    p.ACTIF = "Y";
    p.LOG = "Y";
    p.USERS = {{"alice", "pw a", dir_ / "ftp/alice"}, {"bob", "pw b", dir_ / "ftp/bob/"}};
    p.BINDINGS = {"127.0.0.1:2121"};
    form->ShowParameters(p);
    const std::string target = dir_ / "new.ini";
    form->WriteParameters(target);
    EXPECT_EQ(ReadFileText(target),
              "[FTP]\nACTIF=Y\nPORT=21\nLOG=Y\nTIMEOUT=180\nALLOWANONYMOUS=\nDEFAULTDATAPORT=20\n"
              "PASSWORDATTEMPTS=3\nPERMITCCC=N\nREQUIREPASVFROMESAMEIP=Y\n"
              "REQUIREPORTFROMESAMEIP=Y\nMAXCONNECTIONS=5\nPASVBOUNDPORTMIN=0\n"
              "PASVBOUNDPORTMAX=0\n"
              "[TIMER]\nACTIF=N\nPORT=37\n"
              "[USERNAMES]\nalice=\nbob=\n"
              "[alice]\nPASSWORD=pw a\nROOTPATH=" +
                  (dir_ / "ftp/alice/") + "\n[bob]\nPASSWORD=pw b\nROOTPATH=" +
                  (dir_ / "ftp/bob/") + "\n[BINDINGS]\n127.0.0.1=2121\n");
}

TEST_F(MainFormTest, SaveWritesTheFormAndAsksForARestart) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    form->PORT->SetValue(2200);
    form->PERMITCCC->setChecked(false);
    form->Save1->trigger();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"Remember to restart service"});
    EXPECT_TRUE(messages_.Errors.empty());
    const std::string saved = ReadFileText(iniPath_);
    // ALLOWANONYMOUS is written empty even though the file had Y. MAXCONNECTIONS is written as the
    // control's clamped 20, not the 50 read from the file.
    for (const char* line : {"\nPORT=2200\n", "\nALLOWANONYMOUS=\n", "\nMAXCONNECTIONS=20\n",
                             "\nPERMITCCC=N\n", "\nPASVBOUNDPORTMIN=50000\n"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    }
    // What the next read (by the editor or the service) makes of it.
    auto again = OpenForm();
    EXPECT_EQ(again->PORT->Value(), 2200);
    EXPECT_EQ(again->MAXCONNECTIONS->Value(), 20);
    EXPECT_EQ(Rows(again->AdvStringGrid1).size(), 2u);
}

TEST_F(MainFormTest, SavingTwiceGivesTheSameFile) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    // The slot is called directly, without going through the menu action.
    form->Save1Click();
    const std::string first = ReadFileText(iniPath_);
    form->Save1Click();
    EXPECT_EQ(ReadFileText(iniPath_), first);
}

TEST_F(MainFormTest, RemovedUserAndBindingLeaveTheFile) {
    UseParameterFile(TwoUsersFile());
    {
        auto form = OpenForm();
        SelectRow(form->AdvStringGrid1, 2);  // bob
        form->Buttondeluser->click();
        SelectRow(form->AdvStringGrid2, 2);  // 10.0.0.1
        form->ButtonDelBind->click();
        form->Save1Click();
    }
    const std::string saved = ReadFileText(iniPath_);
    EXPECT_EQ(saved.find("bob"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("10.0.0.1"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[alice]"), std::string::npos);
    EXPECT_NE(saved.find("127.0.0.1=2121"), std::string::npos);

    // The next read (as the service's after a restart) no longer knows bob.
    TFTPPARAM read;
    // The service's reader gives bindings back in "ip:port" form.
    ReadParameters(read, false, dir_ / "bin");
    ASSERT_EQ(read.USERS.size(), 1u);
    EXPECT_EQ(read.USERS[0].USERNAME, "alice");
    EXPECT_EQ(read.BINDINGS, std::vector<std::string>{"127.0.0.1:2121"});
}

// A deleted name that is added again, in any case, keeps its section in the file with the new
// values. A binding key that is deleted and added again keeps its place in the file.
TEST_F(MainFormTest, RemovedNameThatIsStillInUseStays) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    SelectRow(form->AdvStringGrid1, 2);  // bob
    form->Buttondeluser->click();
    form->ButtonaddUser->click();
    Fill(form->Editusername, "BOB");
    Fill(form->EditPassword, "new");
    Fill(form->EditRootPath, dir_ / "ftp/carol");
    form->Buttonvaliduser->click();
    SelectRow(form->AdvStringGrid2, 1);
    form->ButtonDelBind->click();
    form->ButtonAddbind->click();
    Fill(form->Editip, "127.0.0.1");
    Fill(form->Editport, "2300");
    form->ButtonValidBind->click();
    form->Save1Click();

    TFTPPARAM read;
    ReadParameters(read, false, dir_ / "bin");
    ASSERT_EQ(read.USERS.size(), 2u);
    // SameText is used because the stored name may be either "bob" or "BOB".
    EXPECT_TRUE(SameText(read.USERS[1].USERNAME, "bob"));
    EXPECT_EQ(read.USERS[1].PASSWORD, "new");
    EXPECT_EQ(read.BINDINGS, (std::vector<std::string>{"127.0.0.1:2300", "10.0.0.1:21"}));
}

TEST_F(MainFormTest, SaveToAReadOnlyFileReportsTheWriteError) {
    UseParameterFile(TwoUsersFile());
    auto form = OpenForm();
    const std::string before = ReadFileText(iniPath_);
    ASSERT_EQ(chmod(iniPath_.c_str(), 0444), 0);
    form->PORT->SetValue(2200);
    form->Save1->trigger();
    // The error replaces the restart message, and the file keeps its old bytes. The form keeps the
    // edited value.
    EXPECT_EQ(messages_.Errors, std::vector<std::string>{"Impossible d'écrire dans " + iniPath_});
    EXPECT_TRUE(messages_.Messages.empty());
    EXPECT_EQ(ReadFileText(iniPath_), before);
    EXPECT_EQ(form->PORT->Value(), 2200);
}

TEST_F(MainFormTest, SaveWithoutParameterFileCreatesTheDefaultOne) {
    auto form = OpenForm();
    form->Save1Click();
    // With no parameter file named, a save creates the default file in the bin folder that was
    // passed to the form.
    const std::string created = dir_ / "bin/quaylon.ini";
    EXPECT_NE(ReadFileText(created).find("[FTP]\nACTIF=N\n"), std::string::npos);
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"Remember to restart service"});
}

}  // namespace
