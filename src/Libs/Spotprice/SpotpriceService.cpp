#include "Libs/Spotprice/SpotpriceService.h"

#include <cmath>
#include <cstring>
#include <new>

#include "Libs/Communication/ComValue.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"

SpotpriceService* g_SpotpriceService = nullptr;

const char* const SpotpriceService_PointNames[SpotpriceService_POINT_COUNT] = {
    "now",         "today_min",   "today_max", "today_avg", "forward_min", "forward_max",
    "forward_avg", "month_min",   "month_max", "month_avg", "area",
};

namespace {

const char* kTag = "Spotprice";
constexpr int kAreaPoint = SpotpriceService_POINT_COUNT - 1;

void ForgetDevice(SpotpriceService* holder)
{
    holder->device = nullptr;
    for (VirtualPoint*& p : holder->points) p = nullptr;
    holder->pointsEnsured = 0;
}

bool Shown(float f) { return std::isfinite(f) && f >= -SpotpriceService_MAX_SHOWN && f <= SpotpriceService_MAX_SHOWN; }

void PushFloat(VirtualPoint* point, float f)
{
    if (!point || !Shown(f)) return;
    ComValue v{};
    ComValue_SetFloat(&v, f, 1);
    VirtualPoint_SetValue(point, &v);
}

void SetUpDevice(SpotpriceService* holder)
{
    VirtualModel* model = VirtualManager_GetModel(SpotpriceService_MODEL);
    if (model) {
        model->context = holder;
    } else {
        model = VirtualManager_RegisterModel(holder, VirtualModelType_device, SpotpriceService_MODEL, "Spotprice");
        if (!model) NLOG_ERR(kTag, "SpotpriceService: VirtualManager_RegisterModel failed");
    }
    holder->model = model;
    if (model) {
        model->create = SpotpriceService_DeviceCreate;
        model->get = SpotpriceService_DeviceGet;
        model->destroy = SpotpriceService_DeviceDestroy;
    }
    uuid id;
    uuid_GenerateHash(&id, SpotpriceService_DEVICE_NAME);
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) == 0) {
        holder->device = device;
    } else if (model) {
        json_t* document = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", id.text, "name", "Spotprice", "model",
                                     SpotpriceService_MODEL, "data", "values");
        if (!document) {
            NLOG_ERR(kTag, "SpotpriceService: Failed to build device JSON");
        } else {
            int r = VirtualManager_CreateDevice(SpotpriceService_MODEL, document, &device);
            json_decref(document);
            if (r == 0 || r == 1) holder->device = device;
            else NLOG_ERR(kTag, "SpotpriceService: VirtualManager_CreateDevice failed (%i)", r);
        }
    }
    if (holder->device) SpotpriceService_EnsurePoints(holder);
    else NLOG_ERR(kTag, "SpotpriceService: Failed to set up VirtualDevice");
}

}  // namespace

int SpotpriceService_EnsurePoints(SpotpriceService* holder)
{
    if (!holder || !holder->device) return -1;
    int missing = 0;
    for (int i = 0; i < SpotpriceService_POINT_COUNT; i++) {
        const char* name = SpotpriceService_PointNames[i];
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(holder->device, name, &point) != 0) {
            bool area = i == kAreaPoint;
            json_t* description =
                json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", 1, "type",
                          area ? ComValue_Type_UI8 : ComValue_Type_FLOAT, "value", area ? "UI8(0)" : "FLOAT(0.00)",
                          "unit", area ? "" : "öre/kWh");
            if (!description) {
                NLOG_ERR(kTag, "SpotpriceService: jansson_pack failed for point '%s'", name);
            } else {
                int r = VirtualDevice_CreatePoint(holder->device, description, &point);
                if (r != 0) {
                    NLOG_ERR(kTag, "SpotpriceService: Failed to create point '%s' (%i)", name, r);
                    point = nullptr;
                }
            }
        }
        holder->points[i] = point;
        if (!point) missing++;
    }
    holder->pointsEnsured = missing == 0;
    return missing ? -1 : 0;
}

int SpotpriceService_DeviceCreate(VirtualModel* model, void* holder, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)data;
    auto* h = (SpotpriceService*)holder;
    if (!h || !device) return -1;
    h->device = device;
    SpotpriceService_EnsurePoints(h);
    return 0;
}

json_t* SpotpriceService_DeviceGet(void* holder)
{
    (void)holder;
    return json_pack("{s:s}", "description", "Spot price (öre/kWh)");
}

int SpotpriceService_DeviceDestroy(void* holder, const char* deviceId)
{
    (void)deviceId;
    if (holder) ForgetDevice((SpotpriceService*)holder);
    return 0;
}

int32_t SpotpriceService_Start(void* user)
{
    auto* holder = (SpotpriceService*)user;
    if (!holder) return -1;
    int r = Spotprice_InitializeGlobal(holder);
    if (r != 0 || !g_Spotprice) {
        NLOG_ERR(kTag, "SpotpriceService: Spotprice_InitializeGlobal failed: %i", r);
        return -2;
    }
    if (g_VirtualManager) SetUpDevice(holder);
    holder->nextPush = 0;
    return 0;
}

int32_t SpotpriceService_Stop(void* user)
{
    auto* holder = (SpotpriceService*)user;
    if (!holder) return -1;
    Spotprice_DisposeGlobal(holder);
    ForgetDevice(holder);
    return 0;
}

int32_t SpotpriceService_Work(void* user, uint64_t now)
{
    auto* holder = (SpotpriceService*)user;
    Spotprice* engine = g_Spotprice;
    if (!holder || !engine || now < holder->nextPush) return 0;
    holder->nextPush = now + SpotpriceService_PUSH_MS;
    if (holder->device && !holder->pointsEnsured) SpotpriceService_EnsurePoints(holder);
    const float figures[kAreaPoint] = {
        engine->now,         engine->today.min,   engine->today.max, engine->today.avg,
        engine->forward.min, engine->forward.max, engine->forward.avg, engine->month.min,
        engine->month.max,   engine->month.avg,
    };
    for (int i = 0; i < kAreaPoint; i++) PushFloat(holder->points[i], figures[i]);
    if (holder->points[kAreaPoint] && engine->area >= 0 && engine->area < 256) {
        ComValue v{};
        ComValue_SetUInt8(&v, (uint8_t)engine->area);
        VirtualPoint_SetValue(holder->points[kAreaPoint], &v);
    }
    return 0;
}

int SpotpriceService_Initialize()
{
    if (g_SpotpriceService) return 1;
    auto* holder = new (std::nothrow) SpotpriceService();
    if (!holder) return -1;
    // Dispose leaves the record registered: a later start of the controller's modules takes it up.
    Service* kept = nullptr;
    int r = 0;
    if (Services_Get(SpotpriceService_UUID, &kept) == 0 && kept) holder->service = kept;
    else r = Services_Register(SpotpriceService_UUID, SpotpriceService_NAME, SpotpriceService_ICON, 0, holder);
    if (r != 0 || !holder->service) {
        NLOG_ERR(kTag, "SpotpriceService: Services_Register failed: %i", r);
        delete holder;
        return -2;
    }
    holder->service->user = holder;
    holder->service->Start = SpotpriceService_Start;
    holder->service->Stop = SpotpriceService_Stop;
    holder->service->Work = SpotpriceService_Work;
    g_SpotpriceService = holder;
    return 0;
}

void SpotpriceService_Dispose()
{
    SpotpriceService* holder = g_SpotpriceService;
    if (!holder) return;
    // While the registry disposes its services the record may be gone already (it ran Stop then).
    Service* live = nullptr;
    if (Services_Get(SpotpriceService_UUID, &live) != 0 || live != holder->service) holder->service = nullptr;
    // Through the record when it runs, so that its task ends with it.
    if (!holder->service || Service_Stop(holder->service) != 0) SpotpriceService_Stop(holder);
    // The record stays registered: its slots must no longer reach the freed holder.
    if (holder->service) holder->service->user = nullptr;
    VirtualModel* model = VirtualManager_GetModel(SpotpriceService_MODEL);
    if (model && model->context == holder) model->context = nullptr;
    g_SpotpriceService = nullptr;
    delete holder;
}
