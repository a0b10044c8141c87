#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "EditorTestSupport.h"
#include "Eventually.h"
#include "MainForm.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "ServiceControlOps.h"
#include "ServiceStandIn.h"

namespace {

struct TMenuState {
    bool service, registerItem, unregister, restart, stop, start;
    bool operator==(const TMenuState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TMenuState& m) {
    return out << "{service " << m.service << ", register " << m.registerItem << ", unregister "
               << m.unregister << ", restart " << m.restart << ", stop " << m.stop << ", start "
               << m.start << "}";
}

TMenuState MenuOf(const TForm1& form) {
    return {form.Service1->menuAction()->isEnabled(),
            form.Register1->isEnabled(),
            form.Unregister1->isEnabled(),
            form.Restart1->isEnabled(),
            form.Stop1->isEnabled(),
            form.Start1->isEnabled()};
}

// Registered and running, registered and stopped.
constexpr TMenuState kRunningMenu{true, false, true, true, true, false};
constexpr TMenuState kStoppedMenu{true, false, true, false, false, true};

// What the window did while a menu item's action ran: how often its event
// loop ran a timer, and whether any service item could be chosen meanwhile.
struct TWhileRunning {
    int ticks = 0;
    bool serviceItemEnabled = false;
};

TWhileRunning Trigger(TForm1& form, QAction* action) {
    TWhileRunning seen;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++seen.ticks;
        const TMenuState m = MenuOf(form);
        seen.serviceItemEnabled = seen.serviceItemEnabled || m.service || m.registerItem ||
                                  m.unregister || m.restart || m.stop || m.start;
    });
    timer.start();
    action->trigger();
    return seen;
}

// Opens the "Service" menu with a click on the menu bar, as a user does, and
// closes it again.
void OpenServiceMenu(TForm1& form) {
    const QRect item = form.MainMenu1->actionGeometry(form.Service1->menuAction());
    QTest::mouseClick(form.MainMenu1, Qt::LeftButton, {}, item.center());
    EXPECT_TRUE(form.Service1->isVisible());
    form.Service1->close();
}

class ServiceControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EnsureApplication();
        // Both servers off: a started service listens nowhere.
        const std::string ini = dir_ / "quaylon.ini";
        WriteFileText(ini, "[FTP]\nACTIF=N\n[TIMER]\nACTIF=N\n");
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("\\Software\\quaylon", true));
        registry.WriteString("inifilename", ini);
    }

    void TearDown() override {
        if (std::getenv(kStandInVariable) == nullptr && Running()) {
            StopServiceWait(kServiceName, 10000);
        }
        KillRecordedServiceProcess(kServiceName);
        unsetenv(kStandInVariable);
    }

    // The stand-in, registered from a folder of its own, playing `mode`.
    std::unique_ptr<TForm1> FormWithStandIn(const char* mode) {
        InstallStandInProgram(dir_ / "bin");
        setenv(kStandInVariable, mode, 1);
        return std::make_unique<TForm1>(dir_ / "bin");
    }

    static bool Running() { return IsServiceRunning(kServiceName) == "OK"; }
    static bool Registered() { return IsServiceRegistered(kServiceName) == "OK"; }

    static int64_t RecordedPid() {
        TServiceStatusRecord record;
        return ReadServiceStatusFile(kServiceName, record) ? record.Pid : 0;
    }

    // Start, states, restart, stop and removal of a well-behaved program. The
    // menu must show each state the moment the item's action is over.
    // `restartStopped` adds the start of a stopped service through "Restart".
    void RunLifecycle(TForm1& form, bool restartStopped) {
        form.Register1->trigger();
        ASSERT_TRUE(Registered());
        EXPECT_EQ(MenuOf(form), kStoppedMenu);

        form.Start1->trigger();
        EXPECT_TRUE(messages_.All().empty()) << messages_.All().front();
        ASSERT_TRUE(Running());
        EXPECT_EQ(MenuOf(form), kRunningMenu);
        const int64_t firstPid = RecordedPid();

        form.Start1Click();  // disabled in the menu, refused by the handler
        EXPECT_EQ(messages_.Messages, std::vector<std::string>{"service already running"});
        EXPECT_EQ(LaunchService(kServiceName), "");  // already running
        messages_.Messages.clear();

        form.Restart1->trigger();
        EXPECT_TRUE(messages_.All().empty());
        ASSERT_TRUE(Running());
        EXPECT_NE(RecordedPid(), firstPid);
        EXPECT_EQ(MenuOf(form), kRunningMenu);

        form.Stop1->trigger();
        EXPECT_TRUE(messages_.All().empty());
        EXPECT_FALSE(Running());
        EXPECT_EQ(MenuOf(form), kStoppedMenu);
        // A service that does not run counts as stopped.
        EXPECT_EQ(StopServiceWait(kServiceName), "OK");

        if (restartStopped) {
            form.Restart1Click();  // disabled in the menu; a stopped service is simply started
            EXPECT_TRUE(messages_.All().empty());
            ASSERT_TRUE(Running());
            EXPECT_EQ(MenuOf(form), kRunningMenu);
            form.Stop1->trigger();
            EXPECT_FALSE(Running());
        }

        form.Unregister1->trigger();
        EXPECT_TRUE(messages_.All().empty());
        EXPECT_FALSE(Registered());
        EXPECT_EQ(MenuOf(form).registerItem, true);
        EXPECT_EQ(MenuOf(form).service, false);
    }

    TPlatformScope platform_;
    TTempDir dir_;
    TMessageRecorder messages_;
};

TEST(ServiceErrorTextTest, HeadingByKindThenCodeAndDetail) {
    EXPECT_EQ(ServiceErrorText(1, 5),
              "Impossible d'interroger le service\r\rCode retour de windows :5\r"
              "le handle spécifié n'a pas les droits nécessaires pour lancer ce service");
    EXPECT_EQ(ServiceErrorText(2, 1056),
              "Impossible de lancer le service\r\rCode retour de windows :1056\r"
              "le service est déjà démarré");
    EXPECT_EQ(ServiceErrorText(3, 1073),
              "Impossible d'enregistrer le service\r\rCode retour de windows :1073\r"
              "le service existe déjà");
    EXPECT_EQ(ServiceErrorText(4, 4242),
              "Impossible d'arrêter le service\r\rCode retour de windows :4242\r"
              "Message complémentaire non trouvé");
    for (int kind : {0, 5, -1}) {
        EXPECT_EQ(ServiceErrorText(kind, 5), "") << kind;
    }
    const std::pair<uint32_t, const char*> details[] = {
        {3, "l'exécutable à lancer est introuvable"},
        {6, "handle invalide"},
        {52, "Il existe déjà un service portant le même nom"},
        {87, "paramètre du service incorrect"},
        {123, "le nom du service est invalide"},
        {234, "Plusieurs services portant ce nom ont été trouvé"},
        {1052, "L'ordre au service est incorrect"},
        {1053, "Le service n'a pas répondu assez vite à la demande de lancement ou de contrôle"},
        {1055, "la base de données des services NT est vérouillée"},
        {1057, "le service est affecté à un compte utilisateur invalide"},
        {1059, "problème de dépendance circulaire"},
        {1060, "le service n'existe pas"},
        {1061, "Le service n'accepte pas cet ordre"},
        {1062, "Le service n'était pas démarré"},
        {1068, "le service dépend d'un autre service qui a refusé de démarrer"},
        {1072, "le service est marqué pour être supprimer"},
        {1075, "le service dépend d'un autre service qui n'existe pas"},
    };
    for (const auto& [code, detail] : details) {
        const std::string text = ServiceErrorText(1, code);
        EXPECT_EQ(text.substr(text.rfind('\r') + 1), detail) << code;
    }
}

TEST_F(ServiceControlTest, NothingRegistered) {
    TForm1 form(dir_ / "bin");
    EXPECT_EQ(IsServiceRegistered(kServiceName), "KO");
    EXPECT_EQ(IsServiceRunning(kServiceName), "KO");
    EXPECT_EQ(GetServiceImagePath(kServiceName), "");
    const TMenuState menu = MenuOf(form);
    EXPECT_FALSE(menu.service);
    EXPECT_TRUE(menu.registerItem);
    EXPECT_FALSE(menu.unregister);
    // The items are disabled; the handlers still refuse on their own.
    form.Unregister1Click();
    form.Start1Click();
    form.Stop1Click();
    form.Restart1Click();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>(4, "service not registred"));
    EXPECT_EQ(RemoveService(kServiceName), ServiceErrorText(3, ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(LaunchService(kServiceName),
              "Impossible d'interroger le service\rle service n'existe pas\rCr:1060");
}

TEST_F(ServiceControlTest, RegisterRecordsTheProgramBesideTheEditor) {
    TForm1 form(dir_ / "bin");
    form.Register1->trigger();
    EXPECT_TRUE(messages_.All().empty());
    EXPECT_EQ(IsServiceRegistered(kServiceName), "OK");
    EXPECT_EQ(IsServiceRegistered("QUAYLON"), "OK");  // names match without case
    EXPECT_EQ(GetServiceImagePath(kServiceName), dir_ / "bin/quaylon");
    EXPECT_EQ(MenuOf(form), kStoppedMenu);

    TRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\SYSTEM\\CurrentControlSet\\Services\\quaylon"));
    EXPECT_EQ(registry.ReadInteger("Start"), static_cast<int32_t>(SERVICE_AUTO_START));
    EXPECT_EQ(registry.ReadInteger("Type"), static_cast<int32_t>(SERVICE_WIN32_OWN_PROCESS));

    form.Register1Click();  // disabled in the menu, refused by the handler
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"service already registred"});
    EXPECT_EQ(InstallService(kServiceName, dir_ / "bin"),
              ServiceErrorText(3, ERROR_SERVICE_EXISTS));

    form.Unregister1->trigger();
    EXPECT_EQ(messages_.Messages.size(), 1u);
    EXPECT_EQ(IsServiceRegistered(kServiceName), "KO");
    EXPECT_FALSE(MenuOf(form).service);
    EXPECT_TRUE(MenuOf(form).registerItem);
}

TEST_F(ServiceControlTest, StartOfAMissingProgramSaysCannotStart) {
    TForm1 form(dir_ / "bin");
    form.Register1->trigger();
    form.Start1->trigger();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"Cannot start"});
    form.Restart1Click();
    EXPECT_EQ(messages_.Messages, (std::vector<std::string>{"Cannot start", "Cannot start"}));
    EXPECT_EQ(IsServiceRunning(kServiceName), "KO");
    EXPECT_EQ(LaunchService(kServiceName).rfind("Impossible de lancer le service\r", 0), 0u);
}

TEST_F(ServiceControlTest, StandInLifecycle) {
    auto form = FormWithStandIn("normal");
    RunLifecycle(*form, true);
}

TEST_F(ServiceControlTest, RealServiceLifecycle) {
    const std::string bin = QUAYLON_BIN_DIR;
    if (!std::filesystem::exists(bin + "/" + kServiceProgram)) {
        GTEST_SKIP() << "the service program is not built in " << bin;
    }
    TForm1 form(bin);
    RunLifecycle(form, true);
}

TEST_F(ServiceControlTest, SlowServiceKeepsTheWindowAnsweringWhileTheMenuWaits) {
    auto form = FormWithStandIn("slow");
    form->Register1->trigger();

    const TWhileRunning start = Trigger(*form, form->Start1);
    EXPECT_TRUE(Running());
    EXPECT_EQ(MenuOf(*form), kRunningMenu);
    EXPECT_GT(start.ticks, 0);
    EXPECT_FALSE(start.serviceItemEnabled);

    const TWhileRunning restart = Trigger(*form, form->Restart1);
    EXPECT_TRUE(Running());
    EXPECT_EQ(MenuOf(*form), kRunningMenu);
    EXPECT_GT(restart.ticks, 0);
    EXPECT_FALSE(restart.serviceItemEnabled);

    const auto began = std::chrono::steady_clock::now();
    const TWhileRunning stop = Trigger(*form, form->Stop1);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(messages_.All().empty()) << messages_.All().front();
    EXPECT_FALSE(Running());
    EXPECT_EQ(MenuOf(*form), kStoppedMenu);
    EXPECT_GT(stop.ticks, 0);
    EXPECT_FALSE(stop.serviceItemEnabled);
    // Polled at short intervals: over soon after the service ended, long
    // before the wait hint that it reported.
    EXPECT_LT(took, std::chrono::milliseconds(kSlowStandInWaitHintMs / 4));
}

TEST_F(ServiceControlTest, ServiceMenuShowsTheStateWhenItOpens) {
    auto form = FormWithStandIn("normal");
    form->show();
    form->Register1->trigger();
    form->Start1->trigger();
    ASSERT_EQ(MenuOf(*form), kRunningMenu);

    // Stopped and started again behind the editor's back.
    ASSERT_EQ(StopServiceWait(kServiceName), "OK");
    OpenServiceMenu(*form);
    EXPECT_EQ(MenuOf(*form), kStoppedMenu);
    ASSERT_EQ(LaunchService(kServiceName), "OK");
    ASSERT_EQ(WaitServiceStarted(kServiceName), "OK");
    OpenServiceMenu(*form);
    EXPECT_EQ(MenuOf(*form), kRunningMenu);
}

TEST_F(ServiceControlTest, UnregisterOfARunningServiceWaitsForItsStop) {
    auto form = FormWithStandIn("normal");
    form->Register1->trigger();
    form->Start1->trigger();
    ASSERT_TRUE(Running());
    form->Unregister1->trigger();
    EXPECT_TRUE(messages_.All().empty());
    EXPECT_TRUE(Registered());  // marked for deletion, still listed
    EXPECT_TRUE(MenuOf(*form).service);
    form->Stop1->trigger();
    EXPECT_TRUE(messages_.All().empty()) << messages_.All().front();
    EXPECT_TRUE(Eventually([] { return !Registered(); }));
}

// Plays a service that stops and goes the moment it is asked to stop. Not
// safe in a signal handler in general; here the signal comes from kill in the
// only thread of the process, so it runs as a call from within kill.
void StopAndGoAtOnce(int) {
    const int savedErrno = errno;
    RecordServiceStatus(SERVICE_STOPPED, 0);
    RemoveServiceIfMarked(kServiceName);
    errno = savedErrno;
}

// A service marked for deletion goes the moment it stops, which may come
// before the stop wait first looks at it: it stopped all the same. A child of
// the test, alone in its process, plays the service, so that its stop comes
// within the stop request itself.
TEST_F(ServiceControlTest, AMarkedServiceGoneBeforeTheFirstLookCountsAsStopped) {
#if defined(__SANITIZE_THREAD__)
    // This sanitizer reports every allocation made in a signal handler, and
    // the service's files cannot be written without one.
    GTEST_SKIP() << "needs a signal handler that allocates";
#endif
    ASSERT_EQ(InstallService(kServiceName, dir_ / "bin"), "OK");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, StopAndGoAtOnce);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        RecordServiceStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
        if (RemoveService(kServiceName) != "OK" || !Registered()) {
            _exit(2);  // not marked as the case needs
        }
        _exit(StopServiceWait(kServiceName) == "OK" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the stop was said to fail";
    EXPECT_FALSE(Registered());
}

TEST_F(ServiceControlTest, RefusedStopSaysCannotStop) {
    auto form = FormWithStandIn("nostop");
    form->Register1->trigger();
    form->Start1->trigger();
    ASSERT_TRUE(Running());
    form->Stop1->trigger();
    EXPECT_EQ(messages_.Messages, std::vector<std::string>{"Cannot stop"});
    form->Restart1->trigger();
    EXPECT_EQ(messages_.Messages, (std::vector<std::string>{"Cannot stop", "Cannot stop"}));
    EXPECT_TRUE(Running());
    EXPECT_EQ(MenuOf(*form), kRunningMenu);
}

TEST_F(ServiceControlTest, StopWaitGivesUpAtItsDeadline) {
    auto form = FormWithStandIn("stubborn");
    form->Register1->trigger();
    form->Start1->trigger();
    ASSERT_TRUE(Running());
    std::vector<uint32_t> pauses;
    EXPECT_EQ(StopServiceWait(kServiceName, 300,
                              [&](uint32_t ms) {
                                  pauses.push_back(ms);
                                  return SleepPause(ms);
                              }),
              "");
    EXPECT_TRUE(Running());
    ASSERT_FALSE(pauses.empty());
    EXPECT_LE(*std::max_element(pauses.begin(), pauses.end()), kServicePollMaxMs);
    EXPECT_LE(std::accumulate(pauses.begin(), pauses.end(), 0u), 300u);
}

TEST_F(ServiceControlTest, StopWaitEndsWhenThePauseSaysTheProgramQuits) {
    auto form = FormWithStandIn("stubborn");
    form->Register1->trigger();
    form->Start1->trigger();
    ASSERT_TRUE(Running());
    int pauses = 0;
    EXPECT_EQ(StopServiceWait(kServiceName, 10000,
                              [&](uint32_t) {
                                  ++pauses;
                                  return false;
                              }),
              "");
    EXPECT_EQ(pauses, 1);
}

}  // namespace
