/*
 * Wraps the Windows service control manager calls behind functions that return status texts, and
 * turns failure codes into French diagnostics through small code-to-text tables. The query
 * functions enumerate every Win32 service and match the name with SameText. Install, remove and
 * launch each open the manager, then the service, then act on it. The two wait functions send or
 * observe a change and then hand the service handle to PollWhile. PollWhile re-queries the state,
 * pausing through the caller's TPollPause, until the state settles, the deadline passes or the
 * pause refuses.
 */
#include "ServiceControlOps.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ProgramPath.h"
#include "Registry.h"
#include "RunTime.h"
#include "ServiceControl.h"

namespace {

// The size of the one buffer the queries enumerate into.
constexpr DWORD kEnumBufferSize = 147492;

// Returned by IsServiceRunning when the enumeration fails; unlike the other texts it carries no
// Windows code.
const char* const kManagerOpenFailed = "Erreur à l'exécution de OpenSCManager";

// Pairs a Windows return code with the French detail shown for it.
struct TCodeText {
    DWORD code;
    const char* text;
};

// Used by ServiceErrorText; a code absent from it gets the fixed "Message complémentaire non
// trouvé" text.
constexpr TCodeText kErrorDetails[] = {
    {3, "l'exécutable à lancer est introuvable"},
    {5, "le handle spécifié n'a pas les droits nécessaires pour lancer ce service"},
    {6, "handle invalide"},
    {52, "Il existe déjà un service portant le même nom"},
    {87, "paramètre du service incorrect"},
    {123, "le nom du service est invalide"},
    {234, "Plusieurs services portant ce nom ont été trouvé"},
    {1052, "L'ordre au service est incorrect"},
    {1053, "Le service n'a pas répondu assez vite à la demande de lancement ou de contrôle"},
    {1055, "la base de données des services NT est vérouillée"},
    {1056, "le service est déjà démarré"},
    {1057, "le service est affecté à un compte utilisateur invalide"},
    {1059, "problème de dépendance circulaire"},
    {1060, "le service n'existe pas"},
    {1061, "Le service n'accepte pas cet ordre"},
    {1062, "Le service n'était pas démarré"},
    {1068, "le service dépend d'un autre service qui a refusé de démarrer"},
    {1072, "le service est marqué pour être supprimer"},
    {1073, "le service existe déjà"},
    {1075, "le service dépend d'un autre service qui n'existe pas"},
};

// Details of a service that could not be opened for a start.
constexpr TCodeText kOpenForStartDetails[] = {
    {6, "handle invalide"},
    {5, "le handle spécifié n'a pas les droits nécessaires pour lancer ce service"},
    {123, "le nom du service est invalide"},
    {1060, "le service n'existe pas"},
};

// Details of a refused start.
constexpr TCodeText kStartDetails[] = {
    {5, "le handle spécifié n'a pas les droits nécessaires pour lancer ce service"},
    {6, "le handle spécifié est invalide"},
    {3, "l'exécutable à lancer est introuvable"},
    {1055, "la base de données des services NT est vérouillée"},
    {1075, "le service dépend d'un autre service qui n'existe pas"},
    {1068, "le service dépend d'un autre service qui a refusé de démarrer"},
    {1072, "le service est marqué pour être supprimer"},
    {1053, "le service n'a pas répondu dans le temps requis"},
};

// Scans in table order and returns the first match, else `otherwise`; e.g. code 1060 in
// kOpenForStartDetails gives "le service n'existe pas", while code 87 there gives `otherwise`,
// which LaunchService passes as the empty text.
template <size_t N>
const char* Lookup(const TCodeText (&table)[N], DWORD code, const char* otherwise) {
    for (const TCodeText& entry : table) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return otherwise;
}

// One enumeration of the Win32 services in any state, into one buffer.
bool EnumerateServices(std::vector<ENUM_SERVICE_STATUS>& services) {
    // Only enumeration rights are requested; on failure the open's error stays the last error,
    // which IsServiceRegistered reads for its diagnostic.
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) {
        return false;
    }
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = 0;
    // What did not fit in the buffer is not seen; the result is not needed.
    EnumServicesStatus(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, services, kEnumBufferSize,
                       &needed, &returned, &resume);
    return true;
}

// Queries the service's state again while `pending` holds for it, pausing
// between two queries for its wait hint kept within the poll bounds, until
// `deadlineMs` have passed. Also ends when the checkpoint goes back (the
// service started over). False when a query fails (its error is the last
// error); `status` holds the last state known.
bool PollWhile(SC_HANDLE service, SERVICE_STATUS& status, bool (*pending)(DWORD state),
               uint32_t deadlineMs, const TPollPause& pause) {
    // The deadline is absolute, so the time spent in the pauses and in the queries both count
    // against `deadlineMs`.
    const uint64_t deadline = GetTickCount64() + deadlineMs;
    while (pending(status.dwCurrentState)) {
        const uint64_t now = GetTickCount64();
        if (now >= deadline) {
            break;
        }
        // The wait hint is kept within 50..250 ms and then cut to the time left; e.g. a hint of
        // 3000 ms with 120 ms left gives a 120 ms pause, and a hint of 0 with a full deadline
        // gives 50 ms.
        const uint64_t interval = std::min<uint64_t>(
            std::clamp<DWORD>(status.dwWaitHint, kServicePollMinMs, kServicePollMaxMs),
            deadline - now);
        // Saved before the pause so that the checkpoint reported after the next query can be
        // compared with it.
        const DWORD checkPoint = status.dwCheckPoint;
        // A pause that returns false ends the wait with true; `status` keeps the last state
        // queried, so the caller sees the service as still pending.
        if (!pause(static_cast<uint32_t>(interval))) {
            break;
        }
        if (!QueryServiceStatus(service, &status)) {
            return false;
        }
        // A lower checkpoint ends the wait and returns true with the fresh status; callers then
        // judge only `dwCurrentState`.
        if (status.dwCheckPoint < checkPoint) {
            break;
        }
    }
    return true;
}

}  // namespace

// E.g. kind 3 with code 1073 gives "Impossible d'enregistrer le service", two carriage returns,
// "Code retour de windows :1073", a carriage return, then "le service existe déjà".
std::string ServiceErrorText(int kind, uint32_t code) {
    std::string text;
    switch (kind) {
        case 1:
            text = "Impossible d'interroger le service\r";
            break;
        case 2:
            text = "Impossible de lancer le service\r";
            break;
        case 3:
            text = "Impossible d'enregistrer le service\r";
            break;
        case 4:
            text = "Impossible d'arrêter le service\r";
            break;
        default:
            return std::string();
    }
    // Together with the carriage return that ends each heading, this leaves an empty line between
    // the heading and the code.
    text += "\r";
    text += "Code retour de windows :";
    text += IntToStr(code);
    text += "\r";
    text += Lookup(kErrorDetails, code, "Message complémentaire non trouvé");
    return text;
}

// A failed enumeration gives the kind 1 diagnostic with the last error, which callers treat as a
// failure like "KO".
std::string IsServiceRegistered(const std::string& name) {
    std::vector<ENUM_SERVICE_STATUS> services;
    if (!EnumerateServices(services)) {
        return ServiceErrorText(1, GetLastError());
    }
    for (const ENUM_SERVICE_STATUS& service : services) {
        if (SameText(service.lpServiceName, name)) {
            return "OK";
        }
    }
    return "KO";
}

std::string IsServiceRunning(const std::string& name) {
    std::vector<ENUM_SERVICE_STATUS> services;
    if (!EnumerateServices(services)) {
        return kManagerOpenFailed;
    }
    // The scan does not stop at the first match: "OK" results when any entry with that name is
    // running.
    std::string result = "KO";
    for (const ENUM_SERVICE_STATUS& service : services) {
        if (SameText(service.lpServiceName, name) &&
            service.ServiceStatus.dwCurrentState == SERVICE_RUNNING) {
            result = "OK";
        }
    }
    return result;
}

std::string InstallService(const std::string& name, const std::string& programFolder) {
    // The program path is always joined with "/" to the folder, whichever folder is used.
    const std::string folder = programFolder.empty() ? ProgramDirectory() : programFolder;
    const std::string program = folder + "/" + kServiceProgram;
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return ServiceErrorText(1, GetLastError());
    }
    // The system account (no account name, no password).
    TSCHandle service(CreateService(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, program, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
    if (!service) {
        return ServiceErrorText(3, GetLastError());
    }
    return "OK";
}

std::string RemoveService(const std::string& name) {
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return ServiceErrorText(1, GetLastError());
    }
    // Manager and service open failures, and the delete failure, all give the kind 3 (register)
    // diagnostic.
    TSCHandle service(OpenService(manager.get(), name, SERVICE_ALL_ACCESS));
    if (!service) {
        return ServiceErrorText(3, GetLastError());
    }
    // A running service is only marked; it goes when it stops.
    if (!DeleteService(service.get())) {
        return ServiceErrorText(3, GetLastError());
    }
    return "OK";
}

std::string GetServiceImagePath(const std::string& name) {
    // Tried in this order and the first key that opens wins, even when its imagepath value is
    // empty; the later sets are not consulted then.
    const std::string keys[] = {
        "\\System\\ControlSet001\\Services\\" + name,
        "\\System\\ControlSet002\\Services\\" + name,
        "\\System\\CurrentControlSet\\Services\\" + name,
    };
    TRegistry registry;
    for (const std::string& key : keys) {
        if (registry.OpenKey(key, false)) {
            std::string path = registry.ReadString("imagepath");
            // Closed before returning so the registry object leaves no key open.
            registry.CloseKey();
            return path;
        }
    }
    return std::string();
}

std::string LaunchService(const std::string& name) {
    // When the enumeration reports the service running, no start is attempted and the empty text
    // is returned.
    if (IsServiceRunning(name) == "OK") {
        return std::string();
    }
    // A failed connection shows as a failed open (invalid handle).
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    // E.g. code 1060 gives "Impossible d'interroger le service", a carriage return, "le service
    // n'existe pas", a carriage return, then "Cr:1060"; an unlisted code leaves an empty line in
    // place of the detail.
    TSCHandle service(OpenService(manager.get(), name, SERVICE_START));
    if (!service) {
        const DWORD code = GetLastError();
        return std::string("Impossible d'interroger le service\r") +
               Lookup(kOpenForStartDetails, code, "") + "\r" + "Cr:" + IntToStr(code);
    }
    if (StartService(service.get(), 0, nullptr)) {
        return "OK";
    }
    const DWORD code = GetLastError();
    // The service can start between the running check and this call; that still counts as success.
    if (code == ERROR_SERVICE_ALREADY_RUNNING) {
        return "OK";
    }
    return std::string("Impossible de lancer le service\r") + Lookup(kStartDetails, code, "");
}

bool SleepPause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

std::string StopServiceWait(const std::string& name, uint32_t deadlineMs, const TPollPause& pause) {
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return std::string();
    }
    TSCHandle service(OpenService(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        return std::string();
    }
    SERVICE_STATUS status;
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        // Only a service that is not running counts as stopped; any other
        // refusal leaves it running, which the caller must hear about.
        return GetLastError() == ERROR_SERVICE_NOT_ACTIVE ? "OK" : "";
    }
    // ControlService's status is refreshed by a query before polling, since the stop request may
    // already have moved it on.
    if (!QueryServiceStatus(service.get(), &status) ||
        !PollWhile(
            service.get(), status, [](DWORD state) { return state != SERVICE_STOPPED; }, deadlineMs,
            pause)) {
        // A service marked for deletion goes the moment it stops, which can
        // be before the first query as well as during the wait.
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "OK" : "";
    }
    // A wait ended by the deadline, by the pause or by a falling checkpoint leaves a state other
    // than stopped, which gives the empty text.
    return status.dwCurrentState == SERVICE_STOPPED ? "OK" : "";
}

std::string WaitServiceStarted(const std::string& name, uint32_t deadlineMs,
                               const TPollPause& pause) {
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    TSCHandle service(OpenService(manager.get(), name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status;
    // A failed manager open makes OpenService fail too, so every open or query failure ends here
    // with the empty text.
    if (!service || !QueryServiceStatus(service.get(), &status) ||
        !PollWhile(
            service.get(), status, [](DWORD state) { return state == SERVICE_START_PENDING; },
            deadlineMs, pause)) {
        return std::string();
    }
    // Polling stops as soon as the state leaves start-pending, so a service that stopped, or is
    // still starting at the deadline, gives "KO".
    return status.dwCurrentState == SERVICE_RUNNING ? "OK" : "KO";
}
