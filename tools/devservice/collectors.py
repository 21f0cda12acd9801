"""What the program reports about downloads and faults, collected for tests and for a person:

- tunnel usage, POST /api/tunnel/{domain}/usage with {"usage": bytes}: a total and the posts
  per tunnel domain (the billing side of the service);
- analytics events, POST /api/send in the layout of an Umami collector;
- crash reports, POST /api/{project}/envelope/ in Sentry's envelope format (the DSN in the
  start line's CRASH_REPORT_DSN points here).

GET /_dev/telemetry answers all three as JSON (each crash report with its raw envelope text);
DELETE /_dev/telemetry empties them; GET /_dev/telemetry.html shows them as a page.

Fault switches: usage-500, analytics-500 and crash-500 answer 500; usage-hang, analytics-hang
and crash-hang read the request and then answer nothing until the switch is cleared or the
service stops.
"""
import asyncio
import html
import json
import logging
import time

from aiohttp import web

from .api import error_response, json_response, read_json

log = logging.getLogger("devservice.collectors")

# The longest a hanging collector holds a request, whatever happens.
HANG_LIMIT = 600


class Collectors:
    def __init__(self, faults):
        self.faults = faults
        self.usage = {}
        self.events = []
        self.crash_reports = []
        self._released = asyncio.Event()
        faults.on_change(self._faults_changed)

    def _faults_changed(self, names):
        # A hang ends when its switch is cleared.
        self._released.set()
        self._released = asyncio.Event()

    async def _fault(self, kind):
        """An answer in place of the collector's own when a switch for `kind` is set, else None
        (compare with None: an aiohttp response with no state counts as false)."""
        if self.faults.on(f"{kind}-500"):
            return error_response(500, f"{kind} collector failing (development fault)")
        if self.faults.on(f"{kind}-hang"):
            released = self._released
            try:
                await asyncio.wait_for(released.wait(), HANG_LIMIT)
            except asyncio.TimeoutError:
                pass
            return error_response(503, f"{kind} collector hung (development fault)")
        return None

    async def record_usage(self, request):
        body = await read_json(request)
        if (answer := await self._fault("usage")) is not None:
            return answer
        domain = request.match_info["domain"]
        usage = body.get("usage") if isinstance(body, dict) else None
        if not isinstance(usage, int) or isinstance(usage, bool) or usage < 0:
            return error_response(400, 'expected {"usage": bytes}')
        entry = self.usage.setdefault(domain, {"total": 0, "posts": []})
        entry["total"] += usage
        entry["posts"].append({"usage": usage, "time": time.time()})
        log.info("usage of %s: %d bytes (total %d)", domain, usage, entry["total"])
        return json_response({"success": True, "usage": entry["total"]})

    async def record_event(self, request):
        body = await read_json(request)
        if (answer := await self._fault("analytics")) is not None:
            return answer
        payload = body.get("payload") if isinstance(body, dict) else None
        if not isinstance(payload, dict) or body.get("type") != "event":
            return error_response(400, 'expected {"type": "event", "payload": {...}}')
        self.events.append({"userAgent": request.headers.get("User-Agent"), "body": body,
                            "time": time.time()})
        log.info("analytics event %r: %s", payload.get("name"), json.dumps(payload.get("data")))
        return json_response({"cache": "", "sessionId": "", "visitId": ""})

    async def record_crash_report(self, request):
        raw = (await request.read()).decode("utf-8", errors="replace")
        if (answer := await self._fault("crash")) is not None:
            return answer
        items = []
        for line in raw.splitlines():
            try:
                items.append(json.loads(line))
            except json.JSONDecodeError:
                return error_response(400, "an envelope line is not JSON")
        if len(items) < 3:
            return error_response(400, "expected a header, an item header and an item")
        event = items[2]
        self.crash_reports.append({
            "project": request.match_info["project"],
            "auth": request.headers.get("X-Sentry-Auth"),
            "event": event, "raw": raw, "time": time.time(),
        })
        log.info("crash report: %s", event.get("logentry", {}).get("message"))
        return json_response({"id": items[0].get("event_id")})

    def snapshot(self):
        return {"usage": self.usage, "events": self.events, "crashReports": self.crash_reports}

    async def get_all(self, _request):
        return json_response(self.snapshot())

    async def clear(self, _request):
        self.usage, self.events, self.crash_reports = {}, [], []
        return json_response(self.snapshot())

    async def page(self, _request):
        def rows(cells):
            return "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row)
                           + "</tr>" for row in cells)

        usage = rows((domain, entry["total"], len(entry["posts"]))
                     for domain, entry in sorted(self.usage.items()))
        events = rows((time.strftime("%H:%M:%S", time.localtime(e["time"])),
                       e["body"]["payload"].get("name"), json.dumps(e["body"]["payload"].get("data")))
                      for e in self.events)
        crashes = rows((time.strftime("%H:%M:%S", time.localtime(c["time"])),
                        c["event"].get("level"), c["event"].get("logger"),
                        c["event"].get("logentry", {}).get("message"))
                       for c in self.crash_reports)
        text = f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Development service: reports</title>
<style>body{{font-family:sans-serif}} td,th{{border:1px solid #ccc;padding:2px 6px}}
table{{border-collapse:collapse;margin-bottom:1em}}</style></head><body>
<h1>Reports received</h1><p>As JSON: <a href="/_dev/telemetry">/_dev/telemetry</a></p>
<h2>Tunnel usage</h2><table><tr><th>domain</th><th>bytes</th><th>posts</th></tr>{usage}</table>
<h2>Analytics events</h2><table><tr><th>time</th><th>name</th><th>data</th></tr>{events}</table>
<h2>Crash reports</h2><table><tr><th>time</th><th>level</th><th>logger</th><th>message</th></tr>
{crashes}</table></body></html>
"""
        return web.Response(text=text, content_type="text/html")

    def close(self):
        self._released.set()

    def add_routes(self, app: web.Application):
        app.add_routes([
            web.post("/api/tunnel/{domain}/usage", self.record_usage),
            web.post("/api/send", self.record_event),
            web.post("/api/{project}/envelope/", self.record_crash_report),
            web.get("/_dev/telemetry", self.get_all),
            web.delete("/_dev/telemetry", self.clear),
            web.get("/_dev/telemetry.html", self.page),
        ])
