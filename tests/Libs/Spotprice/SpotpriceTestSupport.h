// tests/Libs/Spotprice/SpotpriceTestSupport.h
// The spot-price engine on the point model with a driven clock in Stockholm time, the price
// service's answers built the way the public service writes them (local times with their UTC
// offset), and nginx on loopback serving them over TLS with a test CA.
#pragma once
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Spotprice/Spotprice.h"
#include "TuloCore.h"
#include "support/Network.h"
#include "support/PointModelFixture.h"
#include "Libs/HTTP/HTTPPeers.h"

namespace spottest {

constexpr const char* kStockholm = "CET-1CEST,M3.5.0,M10.5.0/3";

inline void UseZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
    DateTimeMS_SetTimeZoneApplied(1);
}

// Epoch ms of a local "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD") text.
inline uint64_t Local(const char* text)
{
    uint64_t ms = 0;
    EXPECT_EQ(0, DateTimeMS_ParseLocalToEpoch(text, &ms)) << text;
    return ms;
}

inline DateTimeMS At(uint64_t ms)
{
    DateTimeMS dt{};
    EXPECT_EQ(0, DateTimeMS_SetEpoch(&dt, ms));
    return dt;
}

// The quarters of one local day in the service's form: "time_start" in local time with the
// offset that held then; price i is prices[i] (SEK/kWh). Returns the number of quarters.
inline std::string DayAnswer(const char* date, const std::vector<double>& prices, int* quarters = nullptr)
{
    uint64_t t = Local(date);
    DateTimeMS next = At(t);
    DateTimeMS_AddDays(&next, 1);
    std::string json = "[";
    int i = 0;
    for (; t < next.epochMs; t += Spotprice_INTERVAL_MS, i++) {
        time_t s = (time_t)(t / 1000);
        struct tm tm {};
        localtime_r(&s, &tm);
        char start[64];
        long off = tm.tm_gmtoff;
        snprintf(start, sizeof start, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', labs(off) / 3600,
                 labs(off) % 3600 / 60);
        char item[192];
        double price = i < (int)prices.size() ? prices[i] : prices.empty() ? 0 : prices.back();
        snprintf(item, sizeof item, "%s{\"SEK_per_kWh\":%.5f,\"EUR_per_kWh\":0.1,\"EXR\":11.0,\"time_start\":\"%s\","
                 "\"time_end\":\"x\"}", i ? "," : "", price, start);
        json += item;
    }
    if (quarters) *quarters = i;
    return json + "]";
}

// Point model, Stockholm time, a configuration with the given area, the engine's log captured.
class SpotpriceTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        UseZone(kStockholm);
        config_ = json_pack("{s:i}", "area", 3);
        g_TuloCore.config = config_;
        SystemClock_SetWall(Local("2026-01-15 12:07:00"));
    }
    void TearDown() override
    {
        while (g_Spotprice) Spotprice_DisposeGlobal(g_Spotprice->subscribers.first->item);
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        g_TuloCore.config = nullptr;
        json_decref(config_);
        Args_Dispose();
        PointModelTest::TearDown();
    }
    void SetArea(int area) { json_object_set_new(config_, "area", json_integer(area)); }
    // Price of the slot holding a local time, or NAN when it has none.
    static float Price(const char* local)
    {
        DateTimeMS t = At(Local(local));
        float f = NAN;
        return SpotpriceServer_GetValue(g_Spotprice, &t, &f) == 0 ? f : NAN;
    }

    json_t* config_ = nullptr;
    int subscriber_ = 0;
};

// nginx with a test CA on loopback, its access log kept, serving dir/www; one per test suite
// (the forecast tests use it too).
class LoggedNginx {
public:
    bool Start(const std::string& dir)
    {
        if (!site_.Prepare(dir)) return false;
        std::string conf = ReadFileText(dir + "/nginx.conf");
        size_t at = conf.find("access_log off;");
        if (at == std::string::npos) return false;
        conf.replace(at, 15, "access_log " + dir + "/access.log;");
        return httppeers::NginxSite::Write(dir + "/nginx.conf", conf) &&
               site_.Launch(nginx_);
    }
    std::string BaseUrl() const { return "https://localhost:" + std::to_string(site_.httpsPort); }
    std::string Www(const std::string& path) const { return site_.dir + "/www" + path; }
    std::string CA() const { return ReadFileText(site_.dir + "/ca.crt"); }
    // Passes of the task loop until the access log holds part at least count times: nginx
    // writes its line just after the answer, which the client may have read already.
    bool Await(const std::string& part, int count) const
    {
        return httppeers::Pump([&] { return Requests(part) >= count; });
    }
    // Request lines of the access log that hold part.
    int Requests(const std::string& part) const
    {
        std::string log = ReadFileText(site_.dir + "/access.log");
        int n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) n++;
        return n;
    }

private:
    httppeers::NginxSite site_;
    ChildProcess nginx_;
};

// A suite whose tests reach nginx: started once for the suite, its test CA written where the
// unit keeps its bundle under each test's root.
template <class Base>
class WithNginx : public Base {
protected:
    static void SetUpTestSuite()
    {
        if (!httppeers::HaveNginx()) return;
        siteRoot_ = new TempRoot();
        server_ = new LoggedNginx();
        ok_ = server_->Start(siteRoot_->file("nginx"));
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete siteRoot_;
        server_ = nullptr;
        siteRoot_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(httppeers::HaveNginx()) << "nginx is not installed (Debian package nginx)";
        ASSERT_TRUE(ok_) << "nginx did not start";
        Base::SetUp();
        ASSERT_EQ(0, system(("mkdir -p " + this->root_.file("etc/ssl/certs")).c_str()));
        ASSERT_TRUE(WriteFileText(this->root_.file("etc/ssl/certs/ca-certificates.crt"), server_->CA()));
    }

    static inline TempRoot* siteRoot_ = nullptr;
    static inline LoggedNginx* server_ = nullptr;
    static inline bool ok_ = false;
};

}  // namespace spottest
