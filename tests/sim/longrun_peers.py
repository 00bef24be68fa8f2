#!/usr/bin/env python3
"""Peers of the long run (scripts/longrun) that no stand-in under sim/ plays.

    longrun_peers.py www DIR PORT       a plain web server on 127.0.0.1:PORT serving DIR, the
                                        vendor's download server: board firmware lists and images
                                        as files, and the program's version list, which it answers
                                        once for every file DIR/software-armed (then removes it)
                                        and with an empty list otherwise
    longrun_peers.py modbus PORT        a Modbus TCP slave on 127.0.0.1:PORT (pymodbus), unit 1:
                                        holding registers 100, 101 = 1, 2 (the value 65538 as a
                                        big-endian u32) and 110 for the controller to write

Each logs one line per request to standard output. Only loopback; nothing is kept but DIR.
"""
import http.server
import json
import os
import sys

sys.dont_write_bytecode = True


def www(folder, port):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=folder, **k)

        def do_GET(self):
            # The program's list: "/devices/<type>/hw1/software/<channel>/?json=true".
            if "/software/" in self.path and self.path.endswith("?json=true"):
                armed = os.path.join(folder, "software-armed")
                listing = {"list": []}
                if os.path.exists(armed):
                    with open(armed) as f:
                        listing = json.load(f)
                    os.remove(armed)
                body = json.dumps(listing).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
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
