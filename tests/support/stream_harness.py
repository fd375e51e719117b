#!/usr/bin/env python3
"""The outside peer of the stream harness: schedules drawn from a seed, run
against the library with the tests' own framing (tls_peer.py's).

  stream_harness.py client --seed S --zel-port P --http-port H --https-port T
      A client of a library server: prints its schedule ("SCHEDULE" and the
      connections), runs the connections at once, prints "DONE connection
      <n>: ..." or "BROKEN connection <n>: <what did not hold>" for each,
      and exits 0 when every one kept its invariants, else 1.
  stream_harness.py device --seed S --cert C --key K
      A device for a library client: prints its plan (see stream_plan.py),
      then "LISTENING <port>", and serves connections until killed, printing
      "ACCEPTED", "ENDED" and "BROKEN <what>" for a request outside the plan.
"""

import argparse
import sys

import stream_client
import stream_device
from stream_plan import device_plan
from stream_schedule import client_schedule


def say(text):
    # One write per line, so that the lines of threads do not mix.
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def client(args):
    connections = client_schedule(args.seed)
    say("SCHEDULE seed %d" % args.seed)
    for connection in connections:
        say(str(connection))
    ports = {"zel": args.zel_port, "http": args.http_port, "https": args.https_port}
    return 0 if stream_client.run(connections, ports, say) else 1


def device(args):
    plan = device_plan(args.seed)
    for line in plan.lines():
        say(line)
    stream_device.serve(plan, args.seed, args.cert, args.key, say)
    return 0


def main():
    parser = argparse.ArgumentParser()
    roles = parser.add_subparsers(dest="role", required=True)
    client_args = roles.add_parser("client")
    client_args.add_argument("--seed", type=int, required=True)
    client_args.add_argument("--zel-port", type=int, required=True)
    client_args.add_argument("--http-port", type=int, required=True)
    client_args.add_argument("--https-port", type=int, required=True)
    device_args = roles.add_parser("device")
    device_args.add_argument("--seed", type=int, required=True)
    device_args.add_argument("--cert", required=True)
    device_args.add_argument("--key", required=True)
    args = parser.parse_args()
    return client(args) if args.role == "client" else device(args)


if __name__ == "__main__":
    sys.exit(main())
