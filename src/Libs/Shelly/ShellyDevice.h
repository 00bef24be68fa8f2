// Libs/Shelly/ShellyDevice.h
// The point model's "SHELLY" devices: one Shelly device as points, a command leg per "out" of its
// catalogue entry (a new point value is sent through the set template) and a poll leg per "in"
// (an HTTP path read at its interval). The device finds its address by mDNS or in the service's
// found table (ShellyService_LookupIP), checks it now and then with "/shelly", and authenticates
// when it has credentials. The "Shelly" service hosts the model: its Work runs every device's Work.
#pragma once
#include <cstddef>
#include <cstdint>

#include <jansson.h>

struct Mdns_Browser;
struct ShellyDevice;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

#define SHELLY_MODEL_NAME "SHELLY"

enum {
    ShellyDevice_MAX_LEGS = 32,
    ShellyDevice_MAX_CREDENTIAL = 63,
    ShellyDevice_MAX_URL = 1023,
    ShellyDevice_MAX_SET_PATH = 256,
    ShellyDevice_TIMEOUT_MS = 2000,
    ShellyDevice_ADDRESS_VALID_MS = 60000,  // a found or confirmed address is trusted this long
    ShellyDevice_VERIFY_MS = 300000,        // "/shelly" is asked this often
    ShellyDevice_WARNING_MS = 60000,        // "no known IP" is logged this often
    ShellyDevice_MAX_FAILURES = 2,          // more in a row make the device unresolved
    ShellyDevice_MAX_PROTECTED = 160,       // the stored form of a password
    ShellyDevice_MAX_IN_FLIGHT = 8,         // requests of one device at once; new commands wait
    ShellyDevice_CONFIRM_RETRY_MS = 10000,  // "/shelly" is asked again this soon while unconfirmed
};

// One point of a device.
struct ShellyLeg {
    ShellyDevice* device;
    VirtualPoint* point;      // owned by the virtual device
    uint8_t set;              // 1 a command leg ("out"), 0 a poll leg ("in")
    const char* setTemplate;  // the texts live in the device's entry, which the device holds
    const char* pollPath;
    const char* valuePath;
    int32_t type;             // ComValue type number
    int32_t interval;         // ms between polls
    uint64_t nextPoll;        // monotonic ms; 0 = at the next Work
    uint8_t busy;             // a poll of this leg is on its way: not asked again until answered
};

// The model-private state of one device (the virtual device's modelData).
struct ShellyDevice {
    VirtualDevice* device;
    char mac[13];             // upper-cased; "" = unknown, never resolved
    int32_t gen;
    uint8_t auth;             // 1: requests carry the credentials
    char userName[64];
    char password[64];        // usable form, in memory only
    char address[16];         // dotted IPv4; "" = unknown
    uint64_t addressValidUntil;  // monotonic ms; 0 = stale
    uint64_t nextWarning;
    int32_t failures;         // failed requests in a row
    uint64_t nextVerify;
    uint64_t verifyStarted;   // monotonic ms the last "/shelly" request was started
    uint8_t confirmed;        // "/shelly" at this address named the device's mac: credentials may go
    ShellyLeg legs[ShellyDevice_MAX_LEGS];
    int32_t legCount;
    int32_t inFlight;         // requests started and not yet answered
    json_t* entry;            // a reference to the catalogue entry the legs' texts point into
};

// Takes the model "SHELLY" when it is registered, else registers it (context null); sets the
// create and destroy slots. The service sets the context and the scan slot. 0; -1 (logged).
int Shelly_Register();
// Create slot. 0; -1 no memory; -2 credentials given on a unit without a wrap key, which could
// keep no password (logged).
int Shelly_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// The model's seal slot: a password in the clear becomes its stored form (dropped, with an ERR,
// when the unit has no wrap key), before the point model writes the data to a file.
void Shelly_Seal(void* context, const char* deviceId, json_t* data);
// Destroy slot: frees the state (its running requests end without callback). 0; -1 unknown device.
int Shelly_Destroy(void* context, const char* deviceId);

// One step of the device: resolve its address, verify it, poll due legs, send new commands.
// While ShellyDevice_MAX_IN_FLIGHT requests are open nothing more starts: a command point keeps
// its newest value until there is room. browser may be null (no mDNS). Nothing for a null state.
void ShellyDevice_Work(ShellyDevice* state, Mdns_Browser* browser, uint64_t now);
// 1 no address or more than ShellyDevice_MAX_FAILURES failures in a row; else 0 (0 for null).
int ShellyDevice_IsUnresolved(const ShellyDevice* state);

// The password as the device file keeps it: AES-GCM under a key derived from the controller's
// wrap key, bound to the device id; "aesgcm:" and base64 of nonce, ciphertext and tag.
// 0; -1 no wrap key; -2 too long or no room; -3 crypto failed.
int ShellyDevice_ProtectPassword(const char* deviceId, const char* password, char* out, size_t outSize);
// 0 recovered; 1 the text is not a protected form; -1 no wrap key; -2 malformed, altered or
// made for another device or key.
int ShellyDevice_RecoverPassword(const char* deviceId, const char* stored, char* out, size_t outSize);
