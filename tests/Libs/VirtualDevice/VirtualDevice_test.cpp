#include "Libs/VirtualDevice/VirtualDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/crc.h"
#include "support/PointModelFixture.h"

class VirtualDeviceTest : public PointModelTest {
protected:
    std::string DeviceFile(const char* id = kDev, const char* model = "TEST") const
    {
        return root_.file(std::string("virtual/") + id + "." + model);
    }
    std::string SaveFile(const char* id = kDev) const { return root_.file(std::string("virtual/") + id + ".save"); }
    json_t* LoadDeviceFile(const char* id = kDev, const char* model = "TEST") const
    {
        return json_loads(ReadFileText(DeviceFile(id, model)).c_str(), 0, nullptr);
    }
    static std::string Compact(const json_t* v)
    {
        char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
        std::string s = text ? text : "";
        free(text);
        return s;
    }
    // The manager of a controller that starts again with the files on its card.
    void Restart()
    {
        VirtualManager_Dispose();
        ASSERT_EQ(0, VirtualManager_Initialize());
        model_ = RegisterTestModel();
        Timers(1000);
    }
    static constexpr const char* kPoints = R"J([{"name": "In", "type": 7},
        {"name": "Out", "type": 11, "direction": 1, "unit": "C"}])J";
};

TEST_F(VirtualDeviceTest, NewDeviceWritesItsFirstFileAtOnce)
{
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{}, s:{s:s}, s:[s]}", "id", kDev, "name", "Dev", "model", "TEST",
                            "data", "values", "In", "I32(5)", "connections", "In>x");
    VirtualDevice* d = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice("TEST", doc, &d));
    json_decref(doc);
    json_t* file = LoadDeviceFile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("{}", Compact(json_object_get(file, "values")));
    EXPECT_EQ("[]", Compact(json_object_get(file, "connections")));
    EXPECT_STREQ("device", json_string_value(json_object_get(file, "type")));
    EXPECT_EQ(1, json_is_object(json_object_get(file, "data")));
    json_decref(file);
    EXPECT_FALSE(File_Exist((DeviceFile() + ".tmp").c_str()));
}

TEST_F(VirtualDeviceTest, ValuesSettingsAndConnectionsSurviveARestart)
{
    VirtualDevice* d = NewDevice(kDev, kPoints);
    VirtualPoint* in = Point(d, "In");
    VirtualPoint* out = Point(d, "Out");
    ComValue four = Value("I32(4)"), half = Value("DOUBLE(0.5)"), other = Value("DOUBLE(9.0)");
    VirtualPoint_ReceivedValue(in, &four);    // an input keeps its pending value
    VirtualPoint_SetValue(out, &half);         // an output its current value
    VirtualPoint_ReceivedValue(out, &other);  // which the pending value of an output never replaces
    json_t* s = json_pack("{s:s}", "mode", "fast");
    VirtualPoint_SetSettings(out, s);
    json_decref(s);
    VirtualPoint_Connect(out, Destination(kDev2, "X").c_str());
    json_t* bindings = json_pack("{s:i}", "b", 1);
    ASSERT_EQ(0, VirtualDevice_SetBindings(d, bindings));
    json_decref(bindings);

    json_t* file = LoadDeviceFile();
    EXPECT_EQ(R"J({"In":{"settings":{},"value":"I32(4)"},"Out":{"settings":{"mode":"fast"},"value":"DOUBLE(0.5000)"}})J",
              Compact(json_object_get(file, "values")));
    EXPECT_EQ("[\"Out>" + std::string(kDev2) + ".X\"]", Compact(json_object_get(file, "connections")));
    EXPECT_EQ(R"J({"b":1})J", Compact(json_object_get(file, "bindings")));
    json_decref(file);

    Restart();
    VirtualDevice* again = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev, &again));
    EXPECT_EQ("I32(4)", Text(Point(again, "In")->value));
    out = Point(again, "Out");
    EXPECT_EQ("DOUBLE(0.5000)", Text(out->value));
    EXPECT_STREQ("fast", json_string_value(json_object_get(out->settings, "mode")));
    EXPECT_EQ(1, VirtualPoint_IsConnected(out, Destination(kDev2, "X").c_str()));
    EXPECT_EQ(R"J({"b":1})J", Compact(VirtualDevice_GetBindings(again)));
}

// A text of the point's own may hold parentheses of its own; the file gives it back whole.
TEST_F(VirtualDeviceTest, StringValuesWithParenthesesSurviveARestart)
{
    const char* texts[] = {"Room (north)", "a)b)", ")", "(", "((x))"};
    std::string points = "[";
    for (size_t i = 0; i < std::size(texts); i++)
        points += std::string(i ? "," : "") + R"J({"name": "S)J" + std::to_string(i) + R"J(", "type": 12})J";
    VirtualDevice* d = NewDevice(kDev, (points + "]").c_str());
    for (size_t i = 0; i < std::size(texts); i++) {
        ComValue v;
        ComValue_SetString(&v, texts[i], 0);
        ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, ("S" + std::to_string(i)).c_str()), &v));
    }
    Pass();
    Restart();
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev, &d));
    for (size_t i = 0; i < std::size(texts); i++) {
        SCOPED_TRACE(texts[i]);
        EXPECT_STREQ(texts[i], Point(d, ("S" + std::to_string(i)).c_str())->value.value.STRING);
    }
}

// A press written by the cloud is saved at once, as the value after the press: a restart in
// the middle of the pulse or after it must not press the button again.
TEST_F(VirtualDeviceTest, PulseWrittenToAnInputLeavesTheFileHoldingTheValueAfterIt)
{
    VirtualDevice* d = NewDevice(kDev, R"J([
        {"name": "B", "type": 9, "pulse": "BOOL(True)", "default": "BOOL(False)", "value": "BOOL(False)"},
        {"name": "N", "type": 7, "pulse": "I32(3)"}])J");
    ComValue on = Value("BOOL(True)"), zero = Value("I32(0)"), three = Value("I32(3)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "B"), nullptr));
    ASSERT_EQ(1, VirtualPoint_WriteValue(Point(d, "N"), &zero));
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "N"), &three));
    ComValue v;
    VirtualPoint_GetValue(Point(d, "B"), &v);
    EXPECT_EQ("BOOL(True)", Text(v)) << "the owner sees the press";
    Pass();
    json_t* file = LoadDeviceFile();
    json_t* values = json_object_get(file, "values");
    EXPECT_STREQ("BOOL(False)", json_string_value(json_object_get(json_object_get(values, "B"), "value")));
    EXPECT_STREQ("I32(0)", json_string_value(json_object_get(json_object_get(values, "N"), "value")));
    json_decref(file);

    Pass(250);
    Restart();
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev, &d));
    EXPECT_EQ(0, VirtualPoint_GetValue(Point(d, "B"), &v));
    EXPECT_EQ("BOOL(False)", Text(v));
    EXPECT_EQ(0u, Point(d, "B")->pulseEnd);
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(Point(d, "B"), &on)) << "the last input starts as the pulse value";
}

TEST_F(VirtualDeviceTest, PlainValueTextOfOlderFilesIsReadAndRewritten)
{
    ASSERT_TRUE(WriteFileText(DeviceFile(), std::string(R"J({"id": ")J") + kDev + R"J(", "name": "Dev", "model": "TEST",
        "data": {"points": [{"name": "P", "type": 7, "direction": 1}]}, "values": {"P": "I32(1)"}})J"));
    Timers(1000);
    VirtualDevice* d = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(kDev, &d));
    EXPECT_EQ("I32(1)", Text(Point(d, "P")->value));
    Pass();
    json_t* file = LoadDeviceFile();
    EXPECT_EQ(R"J({"P":{"settings":{},"value":"I32(1)"}})J", Compact(json_object_get(file, "values")));
    json_decref(file);
}

TEST_F(VirtualDeviceTest, PlainValueChangesWaitTenMinutesAndOthersAreWrittenAtOnce)
{
    VirtualDevice* d = NewDevice(kDev, kPoints);
    VirtualPoint* out = Point(d, "Out");
    Pass();
    ComValue v = Value("DOUBLE(2.0)");
    VirtualPoint_SetValue(out, &v);
    Pass(599999);
    EXPECT_EQ(std::string::npos, ReadFileText(DeviceFile()).find("DOUBLE(2.0000)"));
    Pass(1);
    EXPECT_NE(std::string::npos, ReadFileText(DeviceFile()).find("DOUBLE(2.0000)"));
    ComValue w = Value("DOUBLE(3.0)");
    VirtualPoint_WriteValue(Point(d, "In"), &w);
    Pass(1);
    json_t* file = LoadDeviceFile();
    EXPECT_STREQ("I32(3)", json_string_value(json_object_get(json_object_get(json_object_get(file, "values"), "In"), "value")));
    json_decref(file);
}

TEST_F(VirtualDeviceTest, FailingWritesBackOffAndLoseNothing)
{
    VirtualDevice* d = NewDevice(kDev, kPoints);
    std::string good = ReadFileText(DeviceFile());
    // A folder where the new file would go makes every rename fail.
    ASSERT_EQ(0, remove(DeviceFile().c_str()));
    ASSERT_EQ(0, mkdir(DeviceFile().c_str(), 0755));
    ASSERT_TRUE(WriteFileText(DeviceFile() + "/keep", "x"));
    VirtualPoint_Connect(Point(d, "Out"), Destination(kDev2, "X").c_str());
    Pass();
    EXPECT_EQ(1u, d->saveFailures);
    Pass(999);
    EXPECT_EQ(1u, d->saveFailures) << "not retried at every pass";
    Pass(1);
    EXPECT_EQ(2u, d->saveFailures);
    Pass(1999);
    EXPECT_EQ(2u, d->saveFailures);
    Pass(1);
    EXPECT_EQ(3u, d->saveFailures);
    EXPECT_EQ(3, LogCount("VirtualDevice_SaveFile(" + std::string(kDev) + ") failed"));
    EXPECT_EQ(VirtualDirtyLevel_connections, Point(d, "Out")->dirtyLevel) << "nothing is cleared";

    ASSERT_EQ(0, remove((DeviceFile() + "/keep").c_str()));
    ASSERT_EQ(0, rmdir(DeviceFile().c_str()));
    Pass(4000);
    EXPECT_EQ(0u, d->saveFailures);
    EXPECT_NE(std::string::npos, ReadFileText(DeviceFile()).find("Out>"));
}

TEST_F(VirtualDeviceTest, UnreadableFileIsKeptAsideNotOverwritten)
{
    ASSERT_TRUE(WriteFileText(DeviceFile(), "{\"values\": {\"In\": "));
    VirtualDevice* d = NewDevice(kDev, kPoints);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, LogCount("is unreadable, kept as"));
    int damaged = 0;
    Folder f;
    ASSERT_EQ(0, Folder_Open(&f, "virtual"));
    FolderItem item;
    for (; Folder_HasNext(&f); Folder_Next(&f))
        if (Folder_ReadItem(&f, &item) == 0 && strcmp(item.extension, "damaged") == 0)
            damaged += ReadFileText(item.fullPath) == "{\"values\": {\"In\": ";
    Folder_Close(&f);
    EXPECT_EQ(1, damaged);
}

TEST_F(VirtualDeviceTest, PendingEditIsShownCommittedAndDeletedWithTheDevice)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "A", "type": 7}])J");
    json_t* data = VirtualDevice_GetData(d);
    EXPECT_EQ(R"J({"commited":true,"points":[{"name":"A","type":7}]})J", Compact(data));
    json_decref(data);
    EXPECT_EQ(-1, VirtualDevice_CommitData(d));

    json_t* edit = json_loads(R"J({"points": [{"name": "B", "type": 9}]})J", 0, nullptr);
    ASSERT_EQ(0, VirtualDevice_SetData(d, edit));
    json_decref(edit);
    data = VirtualDevice_GetData(d);
    EXPECT_EQ(R"J({"commited":false,"points":[{"name":"B","type":9}]})J", Compact(data));
    json_decref(data);

    ASSERT_EQ(0, VirtualDevice_CommitData(d));
    EXPECT_EQ(1, spy_.destroys);
    EXPECT_EQ(R"J({"points":[{"name":"B","type":9}]})J", spy_.createdWith.back());
    EXPECT_FALSE(File_Exist(SaveFile().c_str()));
    json_t* file = LoadDeviceFile();
    EXPECT_EQ(R"J({"points":[{"name":"B","type":9}]})J", Compact(json_object_get(file, "data")));
    json_decref(file);
    EXPECT_EQ(-1, VirtualDevice_CommitData(d));

    edit = json_object();
    ASSERT_EQ(0, VirtualDevice_SetData(d, edit));
    json_decref(edit);
    ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 1));
    EXPECT_EQ(nullptr, d);
    EXPECT_FALSE(File_Exist(DeviceFile().c_str()));
    EXPECT_FALSE(File_Exist(SaveFile().c_str())) << "a new device of that id must not find the old edit";
}

TEST_F(VirtualDeviceTest, FailedCommitKeepsTheOldConfiguration)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "A", "type": 7}])J");
    const std::string old = R"J({"points":[{"name":"A","type":7}]})J";
    json_t* edit = json_loads(R"J({"points": [{"name": "B", "type": 9}]})J", 0, nullptr);
    ASSERT_EQ(0, VirtualDevice_SetData(d, edit));

    // The model refuses the new data: it is rebuilt from the old one.
    spy_.failCreateWith = -7;
    spy_.failCreateOnce = 1;
    EXPECT_EQ(-4, VirtualDevice_CommitData(d));
    EXPECT_EQ(old, spy_.createdWith.back());
    EXPECT_TRUE(File_Exist(SaveFile().c_str()));
    EXPECT_EQ(old, Compact(json_object_get(d->document, "data")));

    // The file cannot be written: data, model objects and the edit go back as they were.
    ASSERT_EQ(0, remove(DeviceFile().c_str()));
    ASSERT_EQ(0, mkdir(DeviceFile().c_str(), 0755));
    ASSERT_TRUE(WriteFileText(DeviceFile() + "/keep", "x"));
    int creates = spy_.creates;
    EXPECT_EQ(-5, VirtualDevice_CommitData(d));
    EXPECT_EQ(creates + 2, spy_.creates) << "the new data, then the old one again";
    EXPECT_EQ(old, spy_.createdWith.back());
    EXPECT_EQ(old, Compact(json_object_get(d->document, "data")));
    EXPECT_TRUE(File_Exist(SaveFile().c_str()));

    ASSERT_TRUE(WriteFileText(SaveFile(), "not json"));
    EXPECT_EQ(-2, VirtualDevice_CommitData(d));
    EXPECT_FALSE(File_Exist(SaveFile().c_str()));
    json_decref(edit);
}

TEST_F(VirtualDeviceTest, ModelsWithoutAutoLoadKeepNoDataInTheFile)
{
    VirtualModel* io = RegisterTestModel("IO");
    io->noAutoLoad = 1;
    VirtualDevice* d = NewDevice(kDev, kPoints, "IO");
    VirtualPoint_Connect(Point(d, "Out"), Destination(kDev2, "X").c_str());
    Pass();
    json_t* file = LoadDeviceFile(kDev, "IO");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(nullptr, json_object_get(file, "data"));
    EXPECT_NE(nullptr, json_object_get(file, "connections"));
    json_decref(file);
    EXPECT_NE(nullptr, json_object_get(d->document, "data")) << "kept in memory";
}

TEST_F(VirtualDeviceTest, ConnectionEntriesNameTheirPointExactly)
{
    json_t* doc = json_pack("{s:s, s:s, s:{s:[{s:s},{s:s},{s:s}]}}", "id", kDev, "name", "Dev", "data", "points",
                            "name", "Te", "name", "Temp", "name", "Temperature");
    VirtualDevice* d = nullptr;
    ASSERT_EQ(0, VirtualManager_CreateDevice("TEST", doc, &d));
    json_decref(doc);
    json_object_set_new(d->document, "connections", json_pack("[s,s,i]", "Temp>a.b", "NoSign", 3));
    EXPECT_EQ(1, VirtualDevice_ConnectPoints(d));
    EXPECT_EQ(0, VirtualDevice_ConnectPoints(d)) << "existing connections are not made twice";
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "Temp"), "a.b"));
    EXPECT_EQ(0, VirtualPoint_IsConnected(Point(d, "Te"), nullptr));
    EXPECT_EQ(0, VirtualPoint_IsConnected(Point(d, "Temperature"), nullptr));
    VirtualPoint* p = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(d, "Temp>x", &p));
    EXPECT_STREQ("Temp", p->name);
    EXPECT_EQ(1, VirtualDevice_GetPoint(d, "Tem", &p));
    EXPECT_EQ(-1, VirtualDevice_ConnectPoint(d, "Nope", "a.b"));
    EXPECT_EQ(1, VirtualDevice_DisconnectPoint(d, "Te", "a.b"));
}

TEST_F(VirtualDeviceTest, PointHashFollowsThePointListNotTheValues)
{
    VirtualDevice* d = NewDevice(kDev);
    EXPECT_EQ(0x0d4cbb29u, VirtualDevice_GetHash(d));
    VirtualPoint* o = nullptr;
    ASSERT_EQ(0, VirtualDevice_CreatePoint(d, json_pack("{s:s, s:i, s:i}", "name", "O", "direction", 1, "type", 7), &o));
    // [{"connections":[],"direction":1,"isPulse":false,"name":"O","settings":{},"type":7,"unit":""}]
    EXPECT_EQ(0x2323b08fu, VirtualDevice_GetHash(d));
    ComValue v = Value("I32(12)");
    VirtualPoint_SetValue(o, &v);
    EXPECT_EQ(0x2323b08fu, VirtualDevice_GetHash(d));
    VirtualPoint_Connect(o, "x.y");
    EXPECT_EQ(0x2323b08fu, VirtualDevice_GetHash(d)) << "cached until invalidated";
    VirtualDevice_InvalidateHash(d);
    const char* expected =
        R"J([{"connections":["x.y"],"direction":1,"isPulse":false,"name":"O","settings":{},"type":7,"unit":""}])J";
    EXPECT_EQ(crc32(0, (const uint8_t*)expected, strlen(expected)), VirtualDevice_GetHash(d));
    ASSERT_EQ(0, VirtualDevice_DestroyPoint(d, &o));
    EXPECT_EQ(0x0d4cbb29u, VirtualDevice_GetHash(d));
    EXPECT_EQ(-1, VirtualDevice_DestroyPoint(d, &o));
    EXPECT_EQ(0u, VirtualDevice_GetHash(nullptr));
}

namespace {
VirtualPoint* PointOf(VirtualDevice* d, const char* name)
{
    VirtualPoint* p = nullptr;
    VirtualDevice_GetPoint(d, name, &p);
    return p;
}
}  // namespace

// A device whose points all sleep is not visited until the first of them is due, and every
// event that makes a step due earlier, or raises a level its save policy reads, is served at
// the next turn: also a pulse that a point of the same device pushes, while the device is being
// visited, to a point visited before it.
TEST_F(VirtualDeviceTest, ASleepingDeviceServesEveryEventAtItsNextTurn)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "P", "type": 3, "pulse": "BOOL(True)"},
        {"name": "B", "type": 3, "direction": 1}, {"name": "O", "type": 11, "direction": 1},
        {"name": "T", "type": 11, "direction": 1}, {"name": "In", "type": 7}])J");
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "B"), Destination(kDev, "P").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "O"), Destination(kDev, "T").c_str()));
    Pass();

    struct Case {
        const char* what;
        void (*event)(VirtualDevice* d);
        std::vector<uint64_t> turns;  // ms before each turn that follows the event
        bool (*served)(VirtualDevice* d);
    };
    const Case cases[] = {
        {"owner write pushed", [](VirtualDevice* d) {
             ComValue v = ParsedComValue("DOUBLE(7.0)");
             VirtualPoint_SetValue(PointOf(d, "O"), &v);
         }, {VirtualPoint_TRANSMIT_MS}, [](VirtualDevice* d) {
             return std::string("DOUBLE(7.0000)") == ComValue_ToString(&PointOf(d, "T")->pending);
         }},
        {"pulse ends", [](VirtualDevice* d) { VirtualPoint_ReceivedValue(PointOf(d, "P"), nullptr); },
         {VirtualPoint_PULSE_MS}, [](VirtualDevice* d) { return PointOf(d, "P")->pulseEnd == 0; }},
        {"pulse pushed during the visit ends", [](VirtualDevice* d) {
             ComValue on = ParsedComValue("BOOL(True)");
             VirtualPoint_SetValue(PointOf(d, "B"), &on);
         }, {VirtualPoint_TRANSMIT_MS, VirtualPoint_PULSE_MS}, [](VirtualDevice* d) {
             VirtualPoint* p = PointOf(d, "P");
             return p->pulseEnd == 0 && p->lastPulseInput.type == ComValue_Type_BOOL && p->lastPulseInput.value.BOOL == 1;
         }},
        {"level raised from outside saved", [](VirtualDevice* d) {
             VirtualPoint_RaiseDirty(PointOf(d, "In"), VirtualDirtyLevel_written);
         }, {0}, [](VirtualDevice* d) { return PointOf(d, "In")->dirtyLevel == VirtualDirtyLevel_clean; }},
        {"connection saved", [](VirtualDevice* d) {
             VirtualPoint_Connect(PointOf(d, "In"), "7f3e2a10-9b4c-4d8e-a1f2-0c6b5d4e3f21.x");
         }, {0}, [](VirtualDevice* d) { return PointOf(d, "In")->dirtyLevel == VirtualDirtyLevel_clean; }},
        {"new point worked", [](VirtualDevice* d) {
             VirtualDevice_CreatePoint(d, json_pack("{s:s, s:i, s:i}", "name", "N", "type", 11, "direction", 1), nullptr);
         }, {0}, [](VirtualDevice* d) { return PointOf(d, "N") && PointOf(d, "N")->wakeAt != 0; }},
        {"heartbeat came", [](VirtualDevice*) { g_VirtualManager->heartbeatTime = SystemMonotonicMS(nullptr); },
         {0}, [](VirtualDevice* d) { return PointOf(d, "O")->wakeAlive == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // To the first turn after a visit from which no step is due for half a second.
        for (int i = 0; i < 8 && d->wakeAt <= SystemMonotonicMS(nullptr) + 500; i++)
            Pass(d->wakeAt > SystemMonotonicMS(nullptr) ? d->wakeAt - SystemMonotonicMS(nullptr) : 1);
        ASSERT_GT(d->wakeAt, SystemMonotonicMS(nullptr) + 500);
        c.event(d);
        for (uint64_t ms : c.turns) Pass(ms);
        EXPECT_TRUE(c.served(d));
    }
}
