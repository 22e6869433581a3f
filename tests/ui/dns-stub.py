#!/usr/bin/env python3
"""A DNS server on loopback that answers every query "no such name" and writes one line per query.

    dns-stub.py ADDRESS LOGFILE

Started by no-network-test in a network namespace with loopback only: any name the code under test
looks up ends here, is answered at once (so nothing waits for a time-out) and is counted. The line
"ready" goes to standard output once the socket is bound.
"""
import socket
import sys


def main() -> None:
    address, log_path = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    print("ready", flush=True)
    with open(log_path, "a", buffering=1) as log:
        while True:
            query, peer = sock.recvfrom(4096)
            if len(query) < 12:
                continue
            labels, at = [], 12
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += 1 + query[at]
            log.write(".".join(labels) + "\n")
            # Same id and question; flags: a response, recursion available, NXDOMAIN; no records.
            sock.sendto(query[:2] + b"\x81\x83" + query[4:6] + b"\0\0\0\0\0\0" + query[12:], peer)


if __name__ == "__main__":
    main()
