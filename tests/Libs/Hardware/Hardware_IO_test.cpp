// tests/Libs/Hardware/Hardware_IO_test.cpp
// The "IO" device's handlers against the in-memory board: what "data" says about the board, and
// what the cloud's edits change and keep.
#include "Libs/Hardware/Hardware_IO.h"

#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "TuloCore.h"

namespace {

class HardwareIOTest : public HardwareTest {
protected:
    int Create(const char* text) {
        json_error_t error;
        json_t* data = json_loads(text, 0, &error);
        EXPECT_NE(nullptr, data) << text;
        int r = hw->ioModel->create(hw->ioModel, hw, data, hw->ioDevice);
        json_decref(data);
        return r;
    }
    json_t* Data() { return json_object_get(hw->ioDevice->document, "data"); }
    json_t* PeripheralData(json_int_t index) {
        size_t i;
        json_t* p;
        json_array_foreach(json_object_get(Data(), "peripherals"), i, p)
            if (json_integer_value(json_object_get(p, "index")) == index) return p;
        return nullptr;
    }
};

TEST_F(HardwareIOTest, TheDeviceDescribesTheBoardAndItsPeripherals) {
    SyncAsBoard(1700000000000ull, Board(), 7);
    VirtualModel* model = VirtualManager_GetModel("IO");
    ASSERT_EQ(hw->ioModel, model);
    EXPECT_EQ(1, model->noAutoLoad);
    json_t* data = Data();
    ASSERT_TRUE(json_is_object(data));
    EXPECT_EQ(2, json_integer_value(json_object_get(data, "version")));
    json_t* board = json_object_get(data, "hardware");
    EXPECT_EQ(7, json_integer_value(json_object_get(board, "fwTarget")));
    EXPECT_STREQ("stable", json_string_value(json_object_get(board, "fwRelease")));
    EXPECT_STREQ(TuloCore_DEVICE_TYPE_UUID, json_string_value(json_object_get(board, "deviceType")));
    EXPECT_TRUE(json_is_array(json_object_get(data, "sensors")));
    ASSERT_EQ(3u, json_array_size(json_object_get(data, "peripherals")));
    struct Want { const char* name; const char* type; const char* direction; };
    const Want want[] = {{"DI1", "DigitalInput", "MRSW"}, {"DO1", "DigitalOutput", "MWSR"}, {"AI1", "AnalogInput", "MRSW"}};
    for (size_t i = 0; i < 3; i++) {
        json_t* p = PeripheralData((json_int_t)i);
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(want[i].name, json_string_value(json_object_get(p, "name")));
        EXPECT_STREQ(want[i].type, json_string_value(json_object_get(p, "type")));
        EXPECT_STREQ(want[i].direction, json_string_value(json_object_get(p, "direction")));
        EXPECT_TRUE(json_is_true(json_object_get(p, "enabled")));
        EXPECT_TRUE(json_is_object(json_object_get(p, "settings")));
    }
    EXPECT_GT(json_object_size(json_object_get(PeripheralData(2), "settings")), 0u);  // an analog input has settings
}

TEST_F(HardwareIOTest, AFirmwareTargetIsStoredOnceAndSentWithTheRecord) {
    SyncAsBoard(1700000000000ull, Board(), 0);
    ASSERT_EQ(1, hw->synced);
    Peripheral* p0 = Hardware_GetPeripheral(hw, 0);
    const Peripheral_Record before = p0->record;
    EXPECT_EQ(0, Create(R"({"hardware": {"fwTarget": 12}})"));
    EXPECT_EQ(12, hw->device.fwTarget);
    EXPECT_EQ(12, hw->identity.fwTarget);
    EXPECT_EQ(0, hw->synced);
    EXPECT_EQ(before.saveTime, p0->record.saveTime);
    const uint64_t stamp = hw->device.saveTime;
    SystemClock_Advance(5000);
    EXPECT_EQ(0, Create(R"({"hardware": {"fwTarget": 12, "fwRelease": "stable"}})"));
    EXPECT_EQ(stamp, hw->device.saveTime);  // nothing changed, nothing written
    EXPECT_EQ(0, Create(R"({"hardware": {"fwRelease": "a-very-long-release-channel"}})"));
    EXPECT_STREQ("a-very-long-rele", hw->device.fwRelease);
    EXPECT_STREQ("a-very-long-rele", hw->identity.channel);
    EXPECT_EQ(0, Create(R"(["not an object"])"));
}

TEST_F(HardwareIOTest, PeripheralEditsApplyToTheAddressedPeripheralOnly) {
    SyncAsBoard(1700000000000ull, Board(), 0);
    Peripheral* in = Hardware_GetPeripheral(hw, 0);
    Peripheral* out = Hardware_GetPeripheral(hw, 1);
    ASSERT_NE(nullptr, in->point);
    ASSERT_NE(nullptr, out->point);
    SystemClock_Advance(1000);
    // 65537 addresses index 1; an unknown index and a non-object are skipped.
    EXPECT_EQ(0, Create(R"({"peripherals": [{"index": 65537, "name": "Pump"}, {"index": 9, "name": "x"}, 3,
                                            {"index": 0, "enabled": "yes", "type": "AnalogOutput", "id": 9}]})"));
    EXPECT_STREQ("Pump", out->record.name);
    EXPECT_EQ(Peripheral_SyncState_NeedsSync, out->syncState);
    EXPECT_STREQ("Pump", out->point->name);
    EXPECT_EQ(0, in->record.flags & Peripheral_FLAG_ENABLED);  // a text is not true
    EXPECT_EQ(nullptr, in->point);
    EXPECT_EQ(Peripheral_Type_DigitalInput, in->record.type);  // the board's, not the cloud's
    EXPECT_EQ(1, in->record.id);
    EXPECT_STREQ("Pump", json_string_value(json_object_get(PeripheralData(1), "name")));
    EXPECT_TRUE(json_is_false(json_object_get(PeripheralData(0), "enabled")));

    EXPECT_EQ(0, Create(R"({"peripherals": [{"index": 0, "enabled": 1, "direction": "Output"}]})"));
    EXPECT_EQ(Peripheral_Direction_MRSW, in->record.direction);  // an unknown direction is refused
    ASSERT_NE(nullptr, in->point);
    EXPECT_EQ(0, Create(R"({"peripherals": [{"index": 1, "logInterval": 60000}]})"));
    EXPECT_EQ(60000u, out->point->logInterval);
    VirtualPoint* kept = out->point;
    EXPECT_EQ(0, Create(R"({"peripherals": [{"index": 1, "logInterval": 60000, "direction": "MWSR"}]})"));
    EXPECT_EQ(kept, out->point);
    EXPECT_EQ(Peripheral_Direction_MWSR, out->record.direction);
}

TEST_F(HardwareIOTest, StatusAndFirmwareHandlers) {
    SyncAsBoard(1700000000000ull, Board(), 5);
    json_t* status = hw->ioModel->resetStatus(hw);
    json_t* want = json_pack("{s:i, s:s, s:i, s:s, s:b}", "state", 0, "stateStr", "Idle", "error", 0, "errorStr", "",
                             "peerOnline", 1);
    EXPECT_TRUE(json_equal(want, status)) << json_dumps(status, 0);
    json_decref(want);
    json_decref(status);
    EXPECT_EQ(0, hw->ioModel->destroy(hw, nullptr));
    EXPECT_NE(nullptr, hw->ioDevice);

    for (const char* request : {R"({"version": 0})", "{}"}) {
        hw->device.fwTarget = 5;
        hw->synced = 1;
        json_t* r = json_loads(request, 0, nullptr);
        EXPECT_EQ(0, hw->ioModel->firmwareStart(hw, "any", r));
        json_decref(r);
        EXPECT_EQ(0, hw->device.fwTarget) << request;  // the latest version
        EXPECT_EQ(0, hw->synced);
    }
    // The updater took the start: the status is its own, not a stand-in's.
    json_t* fw = hw->ioModel->firmwareStatus(hw);
    EXPECT_EQ(3, json_integer_value(json_object_get(fw, "state")));
    EXPECT_STREQ("Starting", json_string_value(json_object_get(fw, "stateStr")));
    EXPECT_EQ(0.0, json_real_value(json_object_get(fw, "progress")));
    EXPECT_EQ(0, json_integer_value(json_object_get(fw, "error")));
    json_decref(fw);
}

}  // namespace
