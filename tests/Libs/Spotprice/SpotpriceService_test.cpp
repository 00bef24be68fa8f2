// The service "Spotprice": registration, its device of the model "spotprice" with 11 points, the
// figures pushed into them only while they are real prices, and its share of the engine.
#include <gtest/gtest.h>

#include <cmath>

#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "SpotpriceTestSupport.h"

using namespace spottest;

namespace {

class SpotpriceServiceTest : public SpotpriceTest {
protected:
    void SetUp() override
    {
        SpotpriceTest::SetUp();
        // Nothing listens there: a poll that slips through goes nowhere off this machine.
        Args_Add(Spotprice_ARG_URL, ("http://127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_STREAM))).c_str());
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, SpotpriceService_Initialize());
        ASSERT_EQ(0, Services_Get(SpotpriceService_UUID, &service_));
    }
    void TearDown() override
    {
        SpotpriceService_Dispose();
        Services_DisposeGlobal();
        SpotpriceTest::TearDown();
    }
    VirtualDevice* Device()
    {
        uuid id;
        uuid_GenerateHash(&id, "spotprice-device");
        VirtualDevice* d = nullptr;
        return VirtualManager_GetDeviceByID(id.text, &d) == 0 ? d : nullptr;
    }
    std::string PointText(const char* name)
    {
        ComValue v{};
        VirtualPoint_PeekValue(Point(Device(), name), &v);
        return Text(v);
    }
    void Store(const char* day, const std::vector<double>& prices)
    {
        std::string a = DayAnswer(day, prices);
        ASSERT_EQ(0, Spotprice_StoreAnswer(g_Spotprice, a.c_str(), (uint32_t)a.size()));
    }

    Service* service_ = nullptr;
};

TEST_F(SpotpriceServiceTest, ShowsTheFiguresAsPointsAndLeavesThemWhileThereAreNoPrices)
{
    EXPECT_STREQ("Spotprice", service_->name);
    EXPECT_STREQ("0000000", service_->icon);
    EXPECT_EQ(0, service_->enabled);
    ASSERT_EQ(0, service_->Start(service_->user));
    ASSERT_NE(nullptr, g_Spotprice);
    VirtualDevice* device = Device();
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(11, device->points.count);
    json_t* get = device->model->get(device->model->context);
    EXPECT_STREQ("Spot price (öre/kWh)", json_string_value(json_object_get(get, "description")));
    json_decref(get);
    // Before any price, the start values and the missing averages reach no point.
    uint64_t mono = SystemMonotonicMS(nullptr);
    EXPECT_EQ(0, service_->Work(service_->user, mono));
    EXPECT_EQ("FLOAT(0.00)", PointText("today_min"));
    EXPECT_EQ("UI8(0)", PointText("area"));

    std::vector<double> today;
    for (int i = 0; i < 96; i++) today.push_back(0.5 + 0.01 * i);
    Store("2026-01-15", today);
    g_Spotprice->area = 3;
    ASSERT_EQ(0, Spotprice_Update(g_Spotprice));
    EXPECT_EQ(0, service_->Work(service_->user, mono + 1000));  // within 30 s of the last push
    EXPECT_EQ("FLOAT(0.00)", PointText("now"));
    EXPECT_EQ(0, service_->Work(service_->user, mono + SpotpriceService_PUSH_MS));
    const std::pair<const char*, const char*> shown[] = {
        {"now", "FLOAT(98.00)"},         {"today_min", "FLOAT(50.00)"},   {"today_max", "FLOAT(145.00)"},
        {"today_avg", "FLOAT(97.50)"},   {"forward_min", "FLOAT(98.00)"}, {"forward_max", "FLOAT(145.00)"},
        {"forward_avg", "FLOAT(121.50)"}, {"month_min", "FLOAT(50.00)"},  {"month_max", "FLOAT(98.00)"},
        {"month_avg", "FLOAT(74.00)"},   {"area", "UI8(3)"},
    };
    for (const auto& [name, text] : shown) EXPECT_EQ(text, PointText(name)) << name;

    // Days later nothing is stored for today or ahead: those points keep their last figures,
    // while the month now holds all of the 15th.
    SystemClock_SetWall(Local("2026-01-20 12:00:00"));
    ASSERT_EQ(0, Spotprice_Update(g_Spotprice));
    EXPECT_EQ(Spotprice_NO_MIN, g_Spotprice->today.min);
    EXPECT_TRUE(std::isnan(g_Spotprice->forward.avg));
    EXPECT_EQ(0, service_->Work(service_->user, mono + 2 * SpotpriceService_PUSH_MS));
    for (const auto& [name, text] : shown) {
        if (strcmp(name, "month_max") != 0 && strcmp(name, "month_avg") != 0) {
            EXPECT_EQ(text, PointText(name)) << name;
        }
    }
    EXPECT_EQ("FLOAT(145.00)", PointText("month_max"));
    EXPECT_EQ("FLOAT(97.50)", PointText("month_avg"));
}

TEST_F(SpotpriceServiceTest, StoppingReleasesOnlyItsOwnShareAndARestartKeepsTheDevice)
{
    int block = 0;
    ASSERT_EQ(0, service_->Start(service_->user));
    ASSERT_EQ(0, Spotprice_InitializeGlobal(&block));
    VirtualDevice* device = Device();
    ASSERT_EQ(0, service_->Stop(service_->user));
    EXPECT_NE(nullptr, g_Spotprice);  // a block still uses the engine
    Spotprice_DisposeGlobal(&block);
    EXPECT_EQ(nullptr, g_Spotprice);

    ASSERT_EQ(0, service_->Start(service_->user));
    EXPECT_EQ(device, Device());
    EXPECT_EQ(11, Device()->points.count);
    EXPECT_EQ(-1, SpotpriceService_Stop(nullptr));

    // Disposed, the record stays with the registry (and no longer reaches the freed holder);
    // the next start of the controller's modules takes it up again.
    SpotpriceService_Dispose();
    EXPECT_EQ(nullptr, g_Spotprice);
    Service* kept = nullptr;
    ASSERT_EQ(0, Services_Get(SpotpriceService_UUID, &kept));
    EXPECT_EQ(nullptr, kept->user);
    ASSERT_EQ(0, SpotpriceService_Initialize());
    EXPECT_EQ(g_SpotpriceService, kept->user);
    EXPECT_EQ(kept, g_SpotpriceService->service);
}

}  // namespace
