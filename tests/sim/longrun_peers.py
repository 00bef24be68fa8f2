#!/usr/bin/env python3
"""Peers of the long run (scripts/longrun) that no stand-in under sim/ plays.

    longrun_peers.py www DIR PORT       a plain web server on 127.0.0.1:PORT serving DIR, the
                                        vendor's download server: board firmware lists and images
                                        as files, and the program's version list, which it answers
                                        once for every file DIR/software-armed (then removes it)
                                        and with an empty list otherwise; also the day-ahead price
                                        service (every quarter of a Swedish day priced 1.00 SEK/kWh
                                        plus 0.001 per quarter) and the forecast service (the
                                        current figures 5, 15, 25, ... and three hourly ones)
    longrun_peers.py modbus PORT        a Modbus TCP slave on 127.0.0.1:PORT (pymodbus), unit 1:
                                        holding registers 100, 101 = 1, 2 (the value 65538 as a
                                        big-endian u32) and 110 for the controller to write

Each logs one line per request to standard output. Only loopback; nothing is kept but DIR.
"""
import datetime
import http.server
import json
import os
import re
import sys
import time
import zoneinfo

sys.dont_write_bytecode = True


WEATHER = ["temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
           "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index",
           "precipitation_probability"]


def prices(year, month, day):
    """The quarters of one Swedish day, in local time with the offset that held then."""
    zone = zoneinfo.ZoneInfo("Europe/Stockholm")
    start = datetime.datetime(year, month, day, tzinfo=zone).astimezone(datetime.timezone.utc)
    end = (datetime.datetime(year, month, day, tzinfo=zone) + datetime.timedelta(days=1)).astimezone(datetime.timezone.utc)
    out, t, i = [], start, 0
    while t < end:
        local = t.astimezone(zone)
        out.append({"SEK_per_kWh": round(1.0 + i / 1000, 5), "EUR_per_kWh": 0.1, "EXR": 11.0,
                    "time_start": local.isoformat(), "time_end": (local + datetime.timedelta(minutes=15)).isoformat()})
        t += datetime.timedelta(minutes=15)
        i += 1
    return out


def forecast():
    current = {"time": int(time.time()) // 900 * 900, "interval": 900}
    hourly = {"time": [current["time"], current["time"] + 3600, current["time"] + 7200]}
    for i, name in enumerate(WEATHER):
        current[name] = 10 * i + 5
        hourly[name] = [i, 3 * i, 2 * i]
    return {"latitude": 59.33, "longitude": 18.06, "current": current, "hourly": hourly}


def www(folder, port):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=folder, **k)

        def answer(self, document):
            body = json.dumps(document).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            # The program's list: "/devices/<type>/hw1/software/<channel>/?json=true".
            if "/software/" in self.path and self.path.endswith("?json=true"):
                armed = os.path.join(folder, "software-armed")
                listing = {"list": []}
                if os.path.exists(armed):
                    with open(armed) as f:
                        listing = json.load(f)
                    os.remove(armed)
                return self.answer(listing)
            day = re.fullmatch(r"/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE\d\.json", self.path)
            if day:
                return self.answer(prices(*(int(g) for g in day.groups())))
            if self.path.startswith("/v1/forecast?"):
                return self.answer(forecast())
            super().do_GET()

        def log_message(self, fmt, *args):
            sys.stdout.write("www: %s %s\n" % (self.log_date_time_string(), fmt % args))
            sys.stdout.flush()

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def modbus(port):
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartTcpServer

    registers = [0] * 200
    registers[100], registers[101] = 1, 2
    # pymodbus addresses the block from 1: index 0 stays unused.
    block = ModbusSequentialDataBlock(0, [0] + registers)
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block), single=True)
    print("modbus: slave on 127.0.0.1:%d" % port, flush=True)
    StartTcpServer(context=context, address=("127.0.0.1", port))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "www":
        return www(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "modbus":
        return modbus(int(sys.argv[2]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
