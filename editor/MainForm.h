// The editor's only window: the FTP and time-server settings, the users and the
// bindings with their edit rows, and the service and parameter-file menus.
#pragma once

#include <QMainWindow>
#include <functional>
#include <string>
#include <vector>

#include "ParameterFile.h"
#include "ParameterSave.h"
#include "RunTime.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class TAdvStringGrid;
class TSpinEdit;

class TForm1 : public QMainWindow {
  public:
    // Builds the window and runs FormCreate: reads the parameter file and shows it.
    // `programFolder` is where the service program and the default parameter
    // file live: the editor's own folder when empty.
    explicit TForm1(const std::string& programFolder = "", QWidget* parent = nullptr);
    ~TForm1() override;

    // [FTP] settings.
    QGroupBox* GroupBoxFTP = nullptr;
    TSpinEdit* PORT = nullptr;
    TSpinEdit* DEFAULTDATAPORT = nullptr;
    TSpinEdit* TIMEOUT = nullptr;
    QCheckBox* LOG = nullptr;
    QCheckBox* ACTIF = nullptr;
    TSpinEdit* PASSWORDATTEMPTS = nullptr;
    TSpinEdit* MAXCONNECTIONS = nullptr;
    TSpinEdit* PASVBOUNDPORTMIN = nullptr;
    TSpinEdit* PASVBOUNDPORTMAX = nullptr;
    QCheckBox* REQUIREPASVFROMESAMEIP = nullptr;
    QCheckBox* REQUIREPORTFROMESAMEIP = nullptr;
    QCheckBox* PERMITCCC = nullptr;

    // Users.
    QGroupBox* GroupBoxUsers = nullptr;
    TAdvStringGrid* AdvStringGrid1 = nullptr;
    QLineEdit* Editusername = nullptr;
    QLineEdit* EditPassword = nullptr;
    QLineEdit* EditRootPath = nullptr;
    QPushButton* Buttonexplore = nullptr;
    QPushButton* ButtonaddUser = nullptr;
    QPushButton* Buttondeluser = nullptr;
    QPushButton* Buttonvaliduser = nullptr;
    QPushButton* Buttoncanceluser = nullptr;
    // Edit mode of the users' row: "" idle, "a" adding, "m" modifying.
    QLabel* labelmod = nullptr;

    // Bindings.
    QGroupBox* GroupBoxBindings = nullptr;
    TAdvStringGrid* AdvStringGrid2 = nullptr;
    QLineEdit* Editip = nullptr;
    QLineEdit* Editport = nullptr;
    QPushButton* ButtonAddbind = nullptr;
    QPushButton* ButtonDelBind = nullptr;
    QPushButton* ButtonValidBind = nullptr;
    QPushButton* ButtonCancelbind = nullptr;
    QLabel* labelmodbind = nullptr;

    // Time server.
    QGroupBox* GroupBoxTimer = nullptr;
    QCheckBox* TIMERACTIF = nullptr;
    TSpinEdit* TIMERPORT = nullptr;

    // Menu.
    QMenuBar* MainMenu1 = nullptr;
    QMenu* Service1 = nullptr;
    QAction* Restart1 = nullptr;
    QAction* Stop1 = nullptr;
    QAction* Start1 = nullptr;
    QAction* Register1 = nullptr;
    QAction* Unregister1 = nullptr;
    QMenu* ParameterFile1 = nullptr;
    QAction* Save1 = nullptr;
    QAction* Saveas1 = nullptr;
    QAction* Quit2 = nullptr;

    // Handlers, as the window binds them.
    void FormCreate();
    void AdvStringGrid1ClickCell(TAdvStringGrid* sender, int ARow, int ACol);
    void AdvStringGrid2ClickCell(TAdvStringGrid* sender, int ARow, int ACol);
    void ButtonaddUserClick();
    void ButtondeluserClick();
    void ButtonvaliduserClick();
    void ButtoncanceluserClick();
    void ButtonexploreClick();
    void ButtonAddbindClick();
    void ButtonDelBindClick();
    void ButtonValidBindClick();
    void ButtonCancelbindClick();
    void Register1Click();
    void Unregister1Click();
    void Start1Click();
    void Stop1Click();
    void Restart1Click();
    void Save1Click();
    void Quit2Click();

    // Puts a parameter set into the controls and both grids. A binding whose
    // text no longer tells how its line read shows that line of
    // `bindingLines`, as the reader handed them with the set.
    void ShowParameters(const TFTPPARAM& parameters,
                        const std::vector<TBindingLine>& bindingLines = {});
    // Enables the service menu items from the service's state.
    void RefreshServiceMenu();
    // The parameter set that the window shows (what Save writes).
    TFTPPARAM CollectParameters() const;
    // Writes the window's parameter set into the profile file at `path`.
    void WriteParameters(const std::string& path);

    // Users and bindings removed since the last save.
    const TRemovedEntries& RemovedEntries() const { return removed_; }

  private:
    void BuildWindow();
    void BuildMenu();
    // Runs a handler as the application's default error handler would: an
    // error ends the handler and its text is shown.
    void Guarded(const std::function<void()>& handler);
    // The start half of Start and Restart, from the image-path lookup on;
    // waits until the service has started or failed to.
    void StartFromImagePath();
    // Stops the service and waits for it to end.
    std::string StopAndWait();
    // Runs a wait on the service with the window answering and every service
    // item disabled, so that no other service operation starts meanwhile.
    std::string WhileServiceBusy(const std::function<std::string()>& wait);

    std::string ProgramFolder() const;

    std::string programFolder_;
    TRemovedEntries removed_;
    bool serviceBusy_ = false;
};
