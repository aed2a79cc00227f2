# The WSGI application of the test Keystone (scripts/peer-keystone): Keystone's
# own, with a request that SQLite refused with "database is locked" served
# again from the start.
#
# SQLite lets one connection write at a time. A transaction that reads first
# and writes later cannot wait for the write lock when another connection has
# written in between: its write fails at once, the transaction is rolled
# back, and Keystone answers 500 or closes the connection without an answer.
# Tests that share the peer meet this (a login that resets a user's
# failed-login count while another test creates users). Nothing of the failed
# transaction stays, so serving the request again is safe; it is done a few
# times, after a short pause, before the failure goes out.
import io
import time

import sqlalchemy.event
from sqlalchemy.engine import Engine

from keystone.server.wsgi import initialize_public_application

_ATTEMPTS = 5
_locked = False  # a statement of the request being served met a locked database


@sqlalchemy.event.listens_for(Engine, "handle_error")
def _note_locked(context):
    global _locked
    if "database is locked" in str(context.original_exception):
        _locked = True


_keystone = initialize_public_application()


def application(environ, start_response):
    global _locked
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length > 0 else b""
    for attempt in range(_ATTEMPTS):
        _locked = False
        env = dict(environ)
        env["wsgi.input"] = io.BytesIO(body)
        started = []

        def capture(status, headers, exc_info=None):
            started[:] = [status, headers]
            return lambda data: None

        try:
            chunks = list(_keystone(env, capture))
        except Exception:
            if not _locked or attempt == _ATTEMPTS - 1:
                raise
            time.sleep(0.05 * (attempt + 1))
            continue
        if _locked and started and started[0].startswith("5") and attempt < _ATTEMPTS - 1:
            time.sleep(0.05 * (attempt + 1))
            continue
        start_response(started[0], started[1])
        return chunks
