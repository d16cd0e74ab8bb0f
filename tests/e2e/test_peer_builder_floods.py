"""One unprivileged user's HTTP/2 floods of the builder set-up route with the
builder flag on: hanging up each connection 0.3 s into its requests while
the guest listing answers after a second, they add little to root's log, and
no record of it is larger than 64 KiB; with a listing that never answers,
root's login, /status, fresh version checks and the daemon's telemetry go on
as before."""

import json
import re
import threading
import time

import pytest

import held_requests
from conftest import flood_outcome
from test_builder import LISTING, builder_world  # noqa: F401 (a fixture)
from test_peer_routes import API, USER, guest_listing, roots_login  # noqa: F401 (a fixture)

SETUP = "/admin/experimental/nlb/setup"
BODY = json.dumps({"system": "x" * 4000}).encode()
MIB = 1024 * 1024
RECORD_LIMIT = 64 * 1024
# A record starts with its time stamp.
RECORD_START = re.compile(r"^  \d{4}-\d\d-\d\dT", re.MULTILINE)


def records(log):
    starts = [m.start() for m in RECORD_START.finditer(log)]
    return [log[a:b] for a, b in zip(starts, starts[1:] + [len(log)])]


# Its flood takes a core for 30 s: tests beside it that count how fast
# requests are answered would fail.
@pytest.mark.alone
def test_a_users_http2_builder_flood_with_hang_ups_adds_little_to_roots_log(builder_world, guest_listing):
    """8 connections at once, each with 8 set-up requests, each left 0.3 s
    after it was made, for 30 s."""
    guest_listing.delay = 1.0
    daemon, _, _ = builder_world("enabled", log_filter="veltrane_zivi=info")
    before = daemon.log_path.stat().st_size
    probe = held_requests.RootProbe(API)
    answered, unanswered = flood_outcome(API, SETUP, 30, connections=8, user=USER, body=BODY, wait=0.3,
                                         http2_streams=8)
    # The work of the last requests, cancelled as their peer left, ends.
    time.sleep(3)
    slowest = probe.stop()
    added = daemon.log_path.stat().st_size - before
    largest = max(map(len, records(daemon.log())))
    print(f"{answered} set-ups answered, {unanswered} left; root's log +{added} bytes, largest record "
          f"{largest} bytes; root's slowest /info {slowest:.2f} s; {len(guest_listing.seen(LISTING))} "
          f"listings answered")
    assert answered + unanswered > 0
    assert added < 2 * MIB, daemon.log_summary(20)
    assert largest <= RECORD_LIMIT


# It measures how long root waits: other tests beside it would take the time.
@pytest.mark.alone
def test_a_users_builder_flood_whose_listing_never_answers_leaves_root_served(builder_world, guest_listing):
    """128 HTTP/2 connections, each with 8 set-up requests waiting for a
    listing that never comes (a request gives up after 10 s), for 30 s:
    root's login and /status answer within 2 s and truthfully, root's fresh
    version check finds the new release, and the daemon's telemetry (over
    HTTP, as the user's requests) is delivered."""
    guest_listing.delay = None
    guest_listing.install_delay = 0
    daemon, _, _ = builder_world("enabled", log_filter="veltrane_zivi=info", telemetry_transport=guest_listing.url,
                                 extra_args=["--install-veltrane-systems-addr", f"{guest_listing.url}/install"])
    outcome = {}
    flooding = threading.Thread(target=lambda: outcome.update(counts=flood_outcome(
        API, SETUP, 30, connections=128, user=USER, body=BODY, wait=60, http2_streams=8)))
    flooding.start()
    try:
        deadline = time.monotonic() + 20
        while guest_listing.held < 8 and time.monotonic() < deadline:
            time.sleep(0.1)
        batches = len(guest_listing.seen("/events/batch"))
        guest_listing.version = "3.21.0"
        probe = held_requests.RootProbe(API, {"login": roots_login, "/status": logged_in, "fresh /info": fresh_info})
        flooding.join()
        probe.stop()
    finally:
        flooding.join()
    delivered = len(guest_listing.seen("/events/batch")) - batches
    print(f"{outcome['counts']} set-ups answered, left; {guest_listing.held} listings held; root's slowest "
          f"{probe.slowest_of} over {probe.rounds} rounds; {delivered} telemetry batches delivered meanwhile")
    assert guest_listing.held >= 8
    assert all(took < 2.0 for took in probe.slowest_of.values()), probe.slowest_of
    assert delivered > 0


def logged_in(socket_path):
    status, body, took = held_requests.root_request(socket_path, "GET", "/status")
    assert status == 200 and json.loads(body)["authentication_status"]["state"] == "logged-in", (status, body)
    return took


def fresh_info(socket_path):
    status, body, took = held_requests.root_request(socket_path, "GET", "/info?fresh=true")
    assert status == 200 and json.loads(body)["latest_version"] == "3.21.0", (status, body)
    return took
