"""Every route the API router serves, asked for by an unprivileged user over
HTTP/1.1 and over HTTP/2 with the builder flag on, the user hanging up each
connection 0.3 s into its requests while the service holds the outbound
requests they make: what the requests log, record as telemetry and send is
charged to that user, also after the user has gone. Root's log grows by no
more than the user's share of it, telemetry by no more than the user's rate,
and root's /info, login and /status are answered meanwhile."""

import json
import re
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

import pytest

import held_requests
from conftest import flood_outcome
from test_builder import LISTING, GuestListing, builder_world  # noqa: F401 (a fixture)

API = "/run/veltrane-zivi.socket"
ROUTER = Path(__file__).resolve().parents[2] / "src/api/http/routes/routes.cpp"
USER = 65534
# The flood: for SECONDS, every route at once, each on one connection at a
# time, left 0.3 s after it was made; over HTTP/2 each carries STREAMS
# requests.
SECONDS = 4
STREAMS = 8
HANG_UP = 0.3
# How long the work the user's requests started may go on after the flood.
SETTLE = 1.5
# Each route the router serves, as the user asks for it; a route not named
# here is asked for at its path, POSTed with an empty JSON object.
REQUESTS = {
    # A fresh version check: the install host answers after 2 s.
    ("GET", "/info"): ("/info?fresh=true", None),
    ("POST", "/admin/tracing/directives"): ("/admin/tracing/directives", {"directives": ["x" * 4000]}),
    # The guest listing answers after 1 s.
    ("POST", "/admin/experimental/nlb/setup"): ("/admin/experimental/nlb/setup", {"system": "x" * 4000}),
    # Token checks of any token but root's are refused after 2 s.
    ("POST", "/auth/login"): ("/auth/login", {"token": "users-token"}),
    ("POST", "/login"): ("/login", {"token": "users-token"}),
    ("POST", "/enroll-netrc-token"): ("/enroll-netrc-token", {"token": "users-token"}),
    # Refused, as the user's: were it taken, a customer root's token
    # belongs to keeps root's logins good.
    ("POST", "/auth/bind"): ("/auth/bind", {"customer_name": "ann"}),
}
ROUTES = re.findall(r'\.route\("(GET|POST)", "([^"]+)"', ROUTER.read_text())
# The user's share of the log: a burst, then a steady rate; a record is
# written while any of the share is left, so the last may pass it by one
# record (the largest here: two fields cut at 4 KiB).
SHARE_BURST = 64 * 1024
SHARE_RATE = 8 * 1024
LAST_RECORD = 10 * 1024
# The user's telemetry: a burst, then a steady rate.
EVENTS_BURST = 30
EVENTS_RATE = 1
# At most what one round of root's requests adds to the log (with the
# default filter) and to telemetry. The user's log-outs make each of root's
# logins a change: its record with its spans (1.4 KB), nix.conf written, Nix's
# daemon restarted and its own warnings as it starts, twice (the user's
# log-out restarts it too): about 3.3 KB.
ROOTS_LOG = 4096
ROOTS_EVENTS = 8
# How long root's requests may take. Root's login is carried out before the
# user's log-outs and logins waiting for the authentication worker, and what
# it asks of the configuration broker and of Nix's daemon before theirs.
ROOTS_WAIT = {"/info": 1.0, "/status": 1.0, "login": 1.0}
SUPERSEDED = "Authentication failed: Login failure: a later log-in or log-out came first"


class Service(GuestListing):
    """The service, slow for everything the user's requests ask of it: the
    guest listing answers after `delay` seconds (None: never), token checks
    of any token but "good" are refused after 2 s, the install host (below
    /install) tells `version` after `install_delay` seconds. Telemetry
    check-ins tell the builder flag on; batches are taken."""

    def __init__(self):
        super().__init__()
        self.delay = 1.0
        self.install_delay = 2.0
        self.version = "3.20.0"

    def route(self, method, path, headers, body):
        if path == "/token/status" and headers.get("Authorization") != "Bearer good":
            time.sleep(2)
            return 401, b"unknown token"
        if path.startswith("/install/"):
            time.sleep(self.install_delay)
            return 200, {"version": self.version}
        if path == "/check-in":
            return 200, {"options": {"native-linux-builder": {"variant": True,
                                                              "payload": json.dumps({"state": "enabled"})}}}
        if path == "/events/batch":
            return 200, b""
        return super().route(method, path, headers, body)

    def events(self):
        """The telemetry events delivered so far."""
        return [event for request in self.seen("/events/batch") for event in json.loads(request["body"])["batch"]]


@pytest.fixture
def guest_listing():
    service = Service()
    yield service
    service.close()


def roots_login(socket_path):
    """Root's login with its good token: accepted, or (a user's log-out came
    after it) superseded, as the answer says."""
    status, body, took = held_requests.root_request(socket_path, "POST", "/auth/login", {"token": "good"})
    assert status == 200 or (status, body) == (400, SUPERSEDED), (status, body)
    return took


def roots_status(socket_path):
    status, body, took = held_requests.root_request(socket_path, "GET", "/status")
    assert status == 200, (status, body)
    return took


ROOTS_ASKS = {"/info": held_requests.info_seconds, "login": roots_login, "/status": roots_status}


def made_since(events, start):
    """The events made at or after `start`, a time.time()."""
    return [e for e in events if datetime.fromisoformat(e["timestamp"]).timestamp() >= start]


def flood_route(method, path, http2):
    """The user's flood of one route: one connection at a time, left after
    0.3 s; over HTTP/2 with STREAMS requests on it. Its (answered, left)."""
    target, body = REQUESTS.get((method, path), (path, {} if method == "POST" else None))
    data = json.dumps(body).encode() if body is not None else b""
    return flood_outcome(API, target, SECONDS, 1, USER, data, HANG_UP, STREAMS if http2 else 0)


# It measures how long root waits: other tests beside it would take the time.
@pytest.mark.alone
@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_what_a_users_requests_on_every_route_cause_is_charged_to_the_user(builder_world, guest_listing, protocol):
    daemon, _, _ = builder_world("enabled", log_filter="veltrane_zivi=info", telemetry_transport=guest_listing.url,
                                 extra_args=["--install-veltrane-systems-addr", f"{guest_listing.url}/install"])
    roots_login(API)
    before = daemon.log_path.stat().st_size
    probe = held_requests.RootProbe(API, ROOTS_ASKS)
    started, wall_start = time.monotonic(), time.time()
    with ThreadPoolExecutor(len(ROUTES)) as pool:
        outcomes = dict(zip(ROUTES, pool.map(lambda route: flood_route(*route, protocol == "http2"), ROUTES)))
    # The work of the last requests, left by their peer, ends.
    time.sleep(SETTLE)
    probe.stop()
    elapsed = time.monotonic() - started
    added = daemon.log_path.stat().st_size - before
    assert daemon.stop() == 0
    events = made_since(guest_listing.events(), wall_start)
    drops = re.findall(rf"beyond its share of the log, uid: {USER}, dropped: (\d+)", daemon.log())
    print(f"over {protocol} in {elapsed:.1f} s: {outcomes} (answered, left); root's log +{added} bytes, "
          f"{sum(map(int, drops))} of the user's records dropped; {len(events)} events; "
          f"{probe.rounds} rounds of root's, the slowest {probe.slowest_of}")
    assert all(sum(outcome) > 0 for outcome in outcomes.values()), outcomes
    assert all(took < ROOTS_WAIT[name] for name, took in probe.slowest_of.items()), probe.slowest_of
    # The user's requests went past its share of the log: the rest was dropped.
    assert drops
    assert added < SHARE_BURST + SHARE_RATE * elapsed + LAST_RECORD + ROOTS_LOG * (probe.rounds + 2), added
    assert len(events) < EVENTS_BURST + EVENTS_RATE * elapsed + ROOTS_EVENTS * (probe.rounds + 2), len(events)
