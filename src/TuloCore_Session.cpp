// The "Core" cloud session (discovery, hardware, configuration and rights), the central data the
// cloud connection reports, the device key pair and the controller as ownership module.
#include <ifaddrs.h>
#include <jansson.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/uuid.h"
#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/ota.h"
#include "Libs/wrap_key.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "TuloCore";
constexpr int kKeySizeIndex = 2;  // 2048 bits
constexpr uint8_t kKeyType = 1;

const char* ConfigString(const char* path, const char* def)
{
    return JSON_getString(g_TuloCore.config, path, def, nullptr);
}

const char* OwnershipStateText(OwnerTrustState s)
{
    return s == OwnerTrustState_Owned ? "verified" : s == OwnerTrustState_Pending ? "pending" : "unowned";
}

json_t* Discover(const ComMessage* message)
{
    json_t* location = JSON_getObject(g_TuloCore.config, "location");
    json_t* data = json_pack("{ s:s s:s }", "name", ConfigString("name", "No name"), "location",
                             json_is_string(location) ? json_string_value(location) : "");
    if (!data) return nullptr;
    // Peers use this unauthenticated to learn the state; who owns the unit, by mail, is only for
    // those who may access it.
    int authorized = OwnerTrust_AdmitsMessage(message, OwnerTrustScope_Access) == 1;
    char ownerText[uuid_TEXT_SIZE] = "";
    uint8_t ownerId[16];
    if (OwnerTrust_GetOwnerId(ownerId) == 0) uuid_ToString(ownerId, ownerText);
    json_t* owners = json_array();
    for (int32_t i = 0; owners && i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo info;
        if (OwnerTrust_GetOwner(i, &info) != 0) continue;
        char id[uuid_TEXT_SIZE];
        uuid_ToString(info.uuid, id);
        json_array_append_new(owners, json_pack("{ s:s s:s s:i s:s }", "uuid", id, "mail", authorized ? info.mail : "",
                                                "keyType", int(info.keyType), "state",
                                                info.state == 2 ? "verified" : "pending"));
    }
    json_t* ownership = owners ? json_pack("{ s:s s:s s:i s:o }", "state", OwnershipStateText(OwnerTrust_GetState()),
                                           "owner", ownerText, "deniedCerts",
                                           int(OwnerTrust_CloudSync_GetDeniedCerts()), "owners", owners)
                               : nullptr;
    // A unit that cannot read its trust record says so beside the state it runs in.
    if (ownership && OwnerTrust_IsLocked() && json_object_set_new(ownership, "locked", json_true()) != 0) {
        json_decref(ownership);
        ownership = nullptr;
    }
    if (!ownership || json_object_set_new(data, "ownership", ownership) != 0) {
        json_decref(data);
        return nullptr;
    }
    return data;
}

json_t* Hardware()
{
    json_t* hardware = json_pack("{ s:s s:i s:b }", "type", TuloCore_DEVICE_TYPE_UUID, "revision", 1, "pro", 0);
    json_t* software = json_pack("{ s:i s:b s:s }", "version", int(TuloCore_SOFTWARE_VERSION), "ota",
                                 g_OTA && g_OTA->session ? 1 : 0, "channel",
                                 ConfigString("software/channel", "stable"));
    json_t* connection =
        json_pack("{ s:b s:b }", "cloud", g_AuthClient && g_AuthClient->session ? 1 : 0, "wifi", 0);
    if (!hardware || !software || !connection) {
        json_decref(hardware);
        json_decref(software);
        json_decref(connection);
        return nullptr;
    }
    return json_pack("{ s:s s:o s:o s:o }", "name", ConfigString("name", "Tulo Device"), "hardware", hardware,
                     "software", software, "connection", connection);
}

int32_t Read(json_t** data)
{
    json_t* config = nullptr;
    if (TuloCore_ReadConfig(&config) != 0 || !config) return -1;
    json_t* copy = json_copy(config);
    json_decref(config);
    if (!copy) return -1;
    json_t* services = json_array();
    LinkedList* list = Services_GetList();
    for (LinkedListNode* n = list ? list->first : nullptr; services && n; n = n->next) {
        auto* s = static_cast<Service*>(n->item);
        json_t* app = Service_GetConfig(s);
        if (!app) continue;
        json_array_append_new(services, json_pack("{ s:s s:o }", "type", Service_GetIdText(s), "config", app));
    }
    if (!services || json_object_set_new(copy, "services_data", services) != 0) {
        json_decref(copy);
        return -1;
    }
    *data = copy;
    return 0;
}

// A channel names a folder on the download server: letters, digits and hyphens only.
bool IsPlainName(const char* text)
{
    if (!text || !*text) return false;
    for (const char* p = text; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-')) return false;
    return true;
}

struct ServiceChange {
    Service* service;
    json_t* previous;  // "app" before the change
};

// Puts back the services changed so far, the last first.
void RollBack(ServiceChange* changes, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        if (Service_SetConfig(changes[i].service, changes[i].previous) < 0)
            NLOG_PEER_ERR(kTag, "Failed to restore the config of service %s", Service_GetIdText(changes[i].service));
    }
}

void ReleaseChanges(ServiceChange* changes, int count)
{
    for (int i = 0; i < count; i++) json_decref(changes[i].previous);
}

// The service an element of "services_data" configures, with its new "app"; null when the
// element names none of the registered services (it is skipped).
Service* ServiceOf(json_t* element, json_t** config)
{
    const char* type = json_string_value(json_object_get(element, "type"));
    *config = json_object_get(element, "config");
    Service* s = nullptr;
    if (!type || !json_is_object(*config) || Services_Get(type, &s) != 0) return nullptr;
    return s;
}

// 1 when the body changes the program's target version or its download server, which decide
// what the unit installs at its next check.
int ChangesSoftwareTarget(json_t* body)
{
    json_t* given = json_object_get(body, "software");
    json_t* held = json_object_get(g_TuloCore.config, "software");
    for (const char* key : {"version", "server"}) {
        json_t* v = json_object_get(given, key);
        if (v && !json_equal(v, json_object_get(held, key))) return 1;
    }
    return 0;
}

int32_t Write(json_t* body, json_t** data)
{
    if (!json_is_object(body)) {
        *data = json_string("The body must be an object");
        return -1;
    }
    const char* channel = JSON_getString(body, "software/channel", nullptr, nullptr);
    if (JSON_getObject(body, "software/channel") && !IsPlainName(channel)) {
        *data = json_string("software/channel must be a plain name");
        return -1;
    }
    json_t* work = json_deep_copy(body);
    if (!work) return -1;
    json_t* services = json_incref(json_object_get(work, "services_data"));
    json_object_del(work, "services_data");
    json_object_del(work, "users");
    json_object_del(work, "owner");
    json_object_del(work, "rights");
    // The identity and the network are not the cloud's to rewrite through here; the network
    // moves only through TuloCore_SetNetworkId.
    for (const char* fixed : {"id", "index", "network"}) {
        if (json_object_get(work, fixed)) {
            NLOG_PEER_WRN(kTag, "Write: \"%s\" is not changed this way; ignored", fixed);
            json_object_del(work, fixed);
        }
    }
    size_t count = json_is_array(services) ? json_array_size(services) : 0;
    auto release = [&](int32_t code) {
        json_decref(services);
        json_decref(work);
        return code;
    };

    // Every bound is checked before anything changes, so a refused write leaves the services,
    // the file and the configuration in memory as they were.
    for (size_t i = 0; i < count; i++) {
        json_t* config = nullptr;
        Service* s = ServiceOf(json_array_get(services, i), &config);
        if (s && !Service_AppFits(config)) {
            NLOG_PEER_ERR(kTag, "Write: the config for service %s is larger than %zu bytes; nothing changed",
                          Service_GetIdText(s), Service_MAX_APP_BYTES);
            *data = json_pack("{ s:s s:i }", "service", Service_GetIdText(s), "result", -6);
            return release(-413);
        }
    }
    json_t* merged = TuloCore_MergeConfig(work);
    if (!merged) return release(-1);
    if (!TuloCore_ConfigFits(merged)) {
        NLOG_PEER_ERR(kTag, "Write: the config would take %zu bytes, more than %zu; nothing changed",
                      TuloCore_ConfigSize(merged), TuloCore_MAX_CONFIG_BYTES);
        json_decref(merged);
        *data = json_pack("{ s:s s:i }", "error", "too large", "limit", (int)TuloCore_MAX_CONFIG_BYTES);
        return release(-413);
    }

    std::vector<ServiceChange> storage(count ? count : 1);
    ServiceChange* changes = storage.data();
    int changed = 0;
    for (size_t i = 0; i < count; i++) {
        json_t* config = nullptr;
        Service* s = ServiceOf(json_array_get(services, i), &config);
        if (!s) continue;
        json_t* previous = Service_GetConfig(s);
        int r = Service_SetConfig(s, config);
        if (r < 0) {
            NLOG_PEER_ERR(kTag, "Failed to set config for service %s: %i", Service_GetIdText(s), r);
            json_decref(previous);
            RollBack(changes, changed);
            ReleaseChanges(changes, changed);
            *data = json_pack("{ s:s s:i }", "service", Service_GetIdText(s), "result", r);
            json_decref(merged);
            return release(-1);
        }
        if (r == 0) changes[changed++] = ServiceChange{s, previous};
        else json_decref(previous);
    }

    json_t* before = g_TuloCore.config;
    if (before) json_incref(before);
    int32_t r = TuloCore_WriteConfig(merged);
    json_decref(merged);
    if (r != 0) {
        // Nothing of a failed write stays: the services and the configuration in memory go back.
        RollBack(changes, changed);
        if (before) {
            if (g_TuloCore.config) json_decref(g_TuloCore.config);
            g_TuloCore.config = before;
            before = nullptr;
        }
        ReleaseChanges(changes, changed);
        *data = json_string("TuloCore_WriteConfig failed");
        return release(r);
    }
    if (before) json_decref(before);
    ReleaseChanges(changes, changed);
    const char* tz = JSON_getString(work, "timezone/TZ", nullptr, nullptr);
    if (tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    release(0);
    json_t* config = nullptr;
    if (TuloCore_ReadConfig(&config) != 0 || !config) return -1;
    *data = config;
    return 0;
}

json_t* RightsReply()
{
    const char* text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    bool usable = text && length > 1 && text[length - 1] == 0;
    return json_pack("{ s:i s:s }", "result", 0, "rights", usable ? text : "");
}

int TuloCore_SessionEvent(EventHooks* hooks, uint32_t event, EventHookEntry* entry, vUzuSession* arg) { return 0; }

// Removes a key file of the certificate folder; absence is no failure.
void RemoveKeyFiles(const char* id)
{
    char path[Folder_MAX_PATH + 1];
    snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(id));
    File_Remove(path);
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
    File_Remove(path);
}

}  // namespace

int32_t TuloCore_JSONMessageReceived(void* ctx, ComMessage* message, json_t* body, json_t** data, uint64_t now)
{
    if (!message || message->method.type != ComValue_Type_STRING) return -1;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "Discover") == 0) {
        *data = Discover(message);
        return *data ? 0 : -1;
    }
    if (strcmp(method, "Hardware") == 0) {
        *data = Hardware();
        return *data ? 0 : -1;
    }
    if (strcmp(method, "Read") == 0) {
        if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
        return Read(data);
    }
    if (strcmp(method, "Write") == 0) {
        if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
        // A new target is a software update's start, asked as "start" of the update's own session.
        if (ChangesSoftwareTarget(body) && OwnerTrust_AuthorizeOwnerCommand(message) != 1) return -403;
        return Write(body, data);
    }
    if (strcmp(method, "GetRights") == 0) {
        if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Owner) != 1) return -403;
        *data = RightsReply();
        return 0;
    }
    if (strcmp(method, "SetRights") == 0) {
        if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Owner) != 1) return -403;
        // A request without a "rights" text is malformed, not an order to clear the list.
        json_t* given = json_object_get(body, "rights");
        int32_t r = json_is_string(given) ? OwnerTrust_Rights_SetString(json_string_value(given)) : -1;
        if (r != 0) {
            NLOG_WRN(kTag, "SetRights: %i", int(r));
            *data = json_pack("{ s:i s:s }", "result", int(r), "error",
                              r == -1 ? "malformed" : r == -2 ? "too_large" : "persist_failed");
        } else {
            *data = RightsReply();
        }
        return 0;
    }
    *data = json_string("Unknown method");
    return -1;
}

int32_t TuloCore_SpawnSession(const ComValue* channel, const char* sessionTypeUuid, vUzuSession** out)
{
    if (!g_TuloCore.coreSession || !g_TuloCore.coreSession->session) return -2;
    vUzuSession* core = g_TuloCore.coreSession->session;
    return vUzuSession_Spawn(core, sessionTypeUuid, &core->function, channel, &core->remoteId, out);
}

void TuloCore_UnSpawnSession(vUzuSession* session)
{
    if (!session || !g_TuloCore.coreSession || !g_TuloCore.coreSession->session) return;
    vUzuSession_Unspawn(g_TuloCore.coreSession->session, session);
}

namespace {

// Opens the "Core" session on the controller's network and installs its handler.
int32_t OpenCoreSession(CloudClientNetwork* network)
{
    ComValue function{};
    ComValue_SetString(&function, "Core", 1);
    if (CloudClientNetwork_OpenSession(network, &function, nullptr, nullptr, &g_TuloCore.coreSession) != 0) {
        g_TuloCore.coreSession = nullptr;
        return -1;
    }
    vUzuSession* s = g_TuloCore.coreSession->session;
    s->upper.user = &g_TuloCore;
    s->upper.MessageReceived = nullptr;
    s->upper.JSONMessageReceived = reinterpret_cast<void*>(&TuloCore_JSONMessageReceived);
    EventHooks_Hook(&s->hooks, &g_TuloCore, TuloCore_SessionEvent);
    return 0;
}

}  // namespace

void TuloCore_ConnectCloud()
{
    ComValue localId{};
    ComID_ToComValue(&g_TuloCore.deviceId, &localId);
    const char* host = Args_Read(TuloCore_ARG_ROUTER);
    if (!host || !*host) host = CloudClient_DEFAULT_ROUTER;
    const char* portText = Args_Read(TuloCore_ARG_ROUTER_PORT);
    int port = portText && *portText ? atoi(portText) : CloudClient_DEFAULT_PORT;
    if (port <= 0 || port > 65535) {
        NLOG_WRN(kTag, "Not a port: \"%s\"; using %i", portText, int(CloudClient_DEFAULT_PORT));
        port = CloudClient_DEFAULT_PORT;
    }
    int r = CloudClient_InitializeGlobal(host, uint16_t(port), &localId);
    if (r >= 0) {
        NLOG_INF(kTag, "Cloud router %s:%i", host, port);
        r = CloudClientNetwork_InitializeGlobal(&g_TuloCore.networkId);
        if (r == 0 && OpenCoreSession(g_CloudNetwork) != 0) NLOG_ERR(kTag, "The \"Core\" session could not be opened");
    } else {
        NLOG_ERR(kTag, "CloudClient_InitializeGlobal failed (%i): no cloud connection", r);
    }
    TuloCore_UpdateCloudClientData();
}

void TuloCore_DisconnectCloud()
{
    // The sessions go with their devices; the handle does not outlive the cloud client.
    OwnerTrust_Share_Dispose();
    g_TuloCore.coreSession = nullptr;
    CloudClient_DisposeGlobal();
    g_CloudNetwork = nullptr;
    BridgeHandler_Dispose();
}

int32_t TuloCore_FormatAlertMailList(const char* shares, const char* owner, char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    if (!shares) shares = "";
    if (!owner) owner = "";
    char result[int(TuloCore_SHARE_MAIL_SIZE) + int(OwnerTrust_MAX_MAIL) + 2];
    if (!owner[0]) {
        snprintf(result, sizeof result, "%s", shares);
    } else if (!shares[0]) {
        snprintf(result, sizeof result, "%s", owner);
    } else {
        // The owner is left out when a share already names the same address (letter case
        // ignored; an address ends at a space).
        size_t n = strcspn(owner, " ");
        bool found = false;
        for (const char* p = shares; n > 0 && *p && !found;) {
            while (*p == ' ') p++;
            size_t len = strcspn(p, " ;");
            if (len == n && strncasecmp(p, owner, n) == 0) found = true;
            p += strcspn(p, ";");
            if (*p == ';') p++;
        }
        if (found) snprintf(result, sizeof result, "%s", shares);
        else snprintf(result, sizeof result, "%s;%s", shares, owner);
    }
    if (strlen(result) + 1 > size_t(size)) return -2;
    memcpy(buf, result, strlen(result) + 1);
    if (!buf[0]) return 0;
    int32_t count = 1;
    for (const char* p = buf; *p; p++)
        if (*p == ';') count++;
    return count;
}

int32_t TuloCore_GetAlertMailList(char* buf, int32_t size)
{
    if (!buf || size <= 0) return -1;
    buf[0] = 0;
    char shares[TuloCore_SHARE_MAIL_SIZE];
    if (OwnerTrust_Share_GetVerifiedMailList(shares, sizeof shares) != 0) shares[0] = 0;
    char owner[OwnerTrust_MAX_MAIL + 1] = "";
    ComPublicKey* cert = nullptr;
    if (OwnerTrust_GetState() == OwnerTrustState_Owned && OwnerTrust_GetOwnerCert(&cert) == 0 && cert) {
        snprintf(owner, sizeof owner, "%s", cert->mail);
        ComPublicKey_DisposePtr(&cert);
    }
    return TuloCore_FormatAlertMailList(shares, owner, buf, size);
}

void TuloCore_UpdateCloudClientData()
{
    char ips[1024] = "";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_name && strcmp(a->ifa_name, "lo") == 0))
                continue;
            char host[NI_MAXHOST];
            if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            size_t used = strlen(ips);
            size_t need = strlen(host) + (used ? 1 : 0);
            if (used + need > sizeof ips - 1) continue;
            if (used) strcat(ips, ",");
            strcat(ips, host);
        }
        freeifaddrs(list);
    }
    if (!g_CloudClient || !g_CloudClient->centralData) return;
    json_t* d = g_CloudClient->centralData;
    char mail[TuloCore_ALERT_MAIL_SIZE];
    if (TuloCore_GetAlertMailList(mail, sizeof mail) < 0) mail[0] = 0;
    json_object_set_new(d, "network", json_string(ComValue_ToString(&g_TuloCore.networkId)));
    json_object_set_new(d, "name", json_string(ConfigString("name", "")));
    json_t* location = JSON_getObject(g_TuloCore.config, "location");
    json_object_set_new(d, "location", location ? json_deep_copy(location) : json_null());
    json_object_set_new(d, "mail", json_string(mail));
    json_object_set_new(d, "software", json_integer(TuloCore_SOFTWARE_VERSION));
    if (ips[0]) json_object_set_new(d, "localIPs", json_string(ips));
    json_object_set_new(d, "publicIP", json_integer(g_TuloCore.publicIPv4));
    CloudClient_CentralData_Updated(g_CloudClient);
}

int32_t TuloCore_InitializeKey()
{
    char id[uuid_TEXT_SIZE];
    snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuloCore.deviceId));
    uint8_t wrap[wrap_key_SIZE] = {};
    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    int32_t result = 0;
    bool wrapKeyStored = false;
    bool makeKey = false;

    int r = wrap_key_read(id, wrap);
    if (r < 0) {
        NLOG_ERR(kTag, "Failed to get wrap key: %i", r);
        result = -1;
    } else if (r == 1) {
        if (wrap_key_generate(id, wrap) < 0) result = -2;
        else makeKey = true;
    } else if (r > 1) {
        NLOG_WRN(kTag, "wrap_key_read returned unexpected value: %i", r);
        result = -11;
    } else {
        wrapKeyStored = true;
        r = ComPrivateKey_InitializePtr(id, kKeyType, &priv);
        if (r == 1) {
            bool unlocked = ComPrivateKey_SoftUnlock(priv) != nullptr;
            if (unlocked && priv->sizeIndex == kKeySizeIndex) {
                result = 0;
            } else {
                NLOG_ERR(kTag, unlocked ? "Private key is not 2048 bits. Regenerating key pair."
                                        : "Failed to unlock private key. Wrong wrap key or corrupted key file.");
                ComPrivateKey_DisposePtr(&priv);
                RemoveKeyFiles(id);
                makeKey = true;
            }
        } else if (r != 0) {
            NLOG_ERR(kTag, "ComPrivateKey_InitializePtr failed with error code: %i", r);
            ComPrivateKey_DisposePtr(&priv);
            RemoveKeyFiles(id);
            makeKey = true;
        } else {
            ComPrivateKey_DisposePtr(&priv);
            makeKey = true;
        }
    }

    if (makeKey) {
        r = ComPrivateKey_InitializePtr(id, kKeyType, &priv);
        if (r == 1) {
            RemoveKeyFiles(id);  // a key locked by a wrap key that is gone
        } else if (r != 0) {
            NLOG_ERR(kTag, "ComPrivateKey_Initialize failed with error code: %i", r);
            result = -3;
        }
        if (result == 0 && (r = ComPrivateKey_Generate(priv, kKeySizeIndex, id, kKeyType)) != 0) {
            NLOG_ERR(kTag, "ComPrivateKey_Generate failed with error code: %i", r);
            result = -4;
        }
        if (result == 0 && (r = ComPublicKey_InitializePtr(id, kKeyType, &pub)) != 0) {
            char path[Folder_MAX_PATH + 1];
            snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
            File_Remove(path);
            NLOG_ERR(kTag, "ComPublicKey_InitializePtr failed with error code: %i", r);
            if (r < 0) {
                ComPublicKey_DisposePtr(&pub);
                result = -5;
            }
        }
        if (result == 0 && (r = ComPrivateKey_ExportPublicKey(priv, pub)) != 0) {
            NLOG_ERR(kTag, "ComPrivateKey_ExportPublicKey failed with error code: %i", r);
            result = -6;
        }
        if (result == 0) {
            ComPrivateKey_SetMail(priv, "");
            ComPublicKey_SetMail(pub, "");
            if ((r = ComPublicKey_Save(pub)) != 0) {
                NLOG_ERR(kTag, "ComPublicKey_Save failed with error code: %i", r);
                result = -8;
            }
        }
        // A wrap key that was read is the one in use: it is not written again (that would be
        // refused), and the new private key is still locked with it and saved.
        if (result == 0 && !wrapKeyStored && (r = wrap_key_write(id, wrap)) != 0) {
            NLOG_ERR(kTag, "Failed to write wrap key: %i", r);
            result = -9;
        }
        if (result == 0) {
            r = ComPrivateKey_Lock(priv);
            if (r == 0) r = ComPrivateKey_Save(priv);
            else NLOG_ERR(kTag, "ComPrivateKey_Lock failed with error code: %i", r);
            if (r != 0) {
                NLOG_ERR(kTag, "ComPrivateKey_Save failed with error code: %i", r);
                result = -10;
            }
        }
    }

    Auth_Client_AddKey(id, 1, nullptr);
    memset(wrap, 0, sizeof wrap);
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
    return result;
}

int32_t ControllerModule_Admit(void* ctx) { return 1; }
int32_t ControllerModule_ResetAllowed(void* ctx) { return 1; }

int32_t ControllerModule_Save(void* ctx, uint8_t* out, int32_t len)
{
    if (!out || len <= 0) return -1;
    memset(out, 0, size_t(len));
    out[0] = 1;
    return 1;
}

void ControllerModule_Restore(void* ctx, const uint8_t* state, int32_t hasState) {}

int32_t ControllerModule_Register()
{
    static const OwnerTrustModule kTemplate = {{}, 1, ControllerModule_Admit, ControllerModule_ResetAllowed, nullptr, 1};
    OwnerTrustModule module = kTemplate;
    memset(module.deviceType, 0, sizeof module.deviceType);
    uuid type;
    if (uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID) != 0) {
        puts("❌ ControllerModule: TULOCORE_DEVICE_TYPE is not a uuid — module NOT registered");
        return -1;
    }
    memcpy(module.deviceType, type.bytes, 16);
    int32_t r = OwnerTrust_RegisterModule(&module);
    if (r != 0) {
        printf("❌ ControllerModule: OwnerTrust_RegisterModule failed (%i) — UnsafeMode will never open and enrollment "
               "is impossible\n",
               int(r));
        return -2;
    }
    r = OwnerTrust_Module_SetPersistence(ControllerModule_Save, ControllerModule_Restore);
    if (r != 0) {
        printf("❌ ControllerModule: OwnerTrust_Module_SetPersistence failed (%i) — UnsafeMode will never arm\n", int(r));
        return -3;
    }
    return 0;
}
