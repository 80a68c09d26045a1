"""The control port of the local test fabric (tools/fabric), as the load checks and the
benches use it: scenarios made and deleted, what a scenario received, waits for it."""

import json
import urllib.request


def control(base, method, path, body=None, timeout=120):
    """One JSON call to the fabric whose control port is base; its decoded answer. timeout
    bounds each wait on the socket (a /wait call holds it for up to its timeout_ms)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{base}{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())
