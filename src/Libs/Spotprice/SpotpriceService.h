// Libs/Spotprice/SpotpriceService.h
// The service "Spotprice": one subscriber of the spot-price engine that shows its figures as the
// points of a virtual device of the model "spotprice".
#pragma once
#include <cstdint>

#include <jansson.h>

struct Service;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

inline constexpr const char* SpotpriceService_UUID = "562a23a1-c255-4bc3-9736-7579831030db";
inline constexpr const char* SpotpriceService_NAME = "Spotprice";
inline constexpr const char* SpotpriceService_ICON = "0000000";
inline constexpr const char* SpotpriceService_MODEL = "spotprice";
inline constexpr const char* SpotpriceService_DEVICE_NAME = "spotprice-device";  // hashed into the device id

enum {
    SpotpriceService_POINT_COUNT = 11,
    SpotpriceService_PUSH_MS = 30000,
};
// Points are set only with finite figures inside this range: the start values of a span
// without prices (and its missing average) never reach a point.
inline constexpr float SpotpriceService_MAX_SHOWN = 9000000.0f;

// The point names, in the order of SpotpriceService.points.
extern const char* const SpotpriceService_PointNames[SpotpriceService_POINT_COUNT];

struct SpotpriceService {
    Service* service;       // set by Services_Register (first word)
    VirtualModel* model;    // "spotprice"
    VirtualDevice* device;  // null while it has none
    uint64_t nextPush;      // monotonic ms of the next push of the figures; 0 at once
    // now, today_min, today_max, today_avg, forward_min, forward_max, forward_avg, month_min,
    // month_max, month_avg, area
    VirtualPoint* points[SpotpriceService_POINT_COUNT];
    uint8_t pointsEnsured;  // 1 once every point was found or created on the device
};

extern SpotpriceService* g_SpotpriceService;

// 0; 1 exists; -1 no memory; -2 Services_Register failed (logged, holder freed). Disabled by default.
// A record left registered by an earlier Dispose is taken up again with its settings.
int  SpotpriceService_Initialize();
// Runs Stop and frees the holder; the service record stays registered. Nothing without holder.
void SpotpriceService_Dispose();

// Service slots. Start: 0 once subscribed (device problems are logged); -2 no engine.
int32_t SpotpriceService_Start(void* user);
int32_t SpotpriceService_Stop(void* user);  // 0; -1 without holder
int32_t SpotpriceService_Work(void* user, uint64_t now);  // 0

// Model slots of "spotprice".
int     SpotpriceService_DeviceCreate(VirtualModel* model, void* holder, json_t* data, VirtualDevice* device);  // 0; -1
json_t* SpotpriceService_DeviceGet(void* holder);  // {"description": "Spot price (öre/kWh)"}
int     SpotpriceService_DeviceDestroy(void* holder, const char* deviceId);  // 0
// Finds or creates the 11 points on the held device. 0 all present; -1 some missing (logged).
int     SpotpriceService_EnsurePoints(SpotpriceService* holder);
