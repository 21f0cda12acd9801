"""Starts the local development service, prints its start line and runs until a signal."""
import argparse
import asyncio
import json
import logging
import os
import secrets
import shlex
import shutil
import signal
import ssl
import string
import sys
import tempfile
from pathlib import Path

from .account_routes import AccountService
from .api import ApiServer, make_app
from .bore_server import BoreServer, record_server_name
from .certs import make_certificates
from .collectors import Collectors
from .dev_routes import add_dev_routes
from .faults import FAULTS, Faults, UnknownFault, parse as parse_fault
from .https_front import HttpsFront
from .tunnel_list import TunnelList, parse_server
from .uploads import UploadService, UploadSettings

DEFAULT_HOST = "tunnel.pwg.test"
SECRET_LENGTH = 30
# The public key of the crash-report DSN; the collector takes any.
CRASH_REPORT_KEY = "devkey"

log = logging.getLogger("devservice")


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="devservice",
        description="Parcelwing's local development service: a bore tunnel server over TLS, "
        "its HTTPS front and the service endpoint with its account side (SQLite accounts, "
        "one-time codes in a dev mailbox, login pages, tokens, device binding), all on "
        "127.0.0.1. pwg finds it through the `env` of the JSON start line: FILESHARE_TEST "
        "(the service URL) and PWG_ENDORSEMENT_PUBLIC_KEY (the key vouchers are checked "
        "with), besides the tunnel settings; PWG_ANALYTICS_URL and CRASH_REPORT_DSN send the "
        "program's usage posts, analytics events and crash reports to collectors of its own "
        "(GET /_dev/telemetry, or /_dev/telemetry.html in a browser). It also takes uploads "
        "(pushed in chunks or fetched through a tunnel) and serves them at "
        "https://<host>/d/<uid> until their retention ends; tools/devservice/UPLOAD_PROTOCOL.md gives the wire forms.",
        epilog="Fault switches: "
        + "; ".join(f"{name}: {text}" for name, text in FAULTS.items()),
    )
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"tunnel host name (default {DEFAULT_HOST}; never a real domain)")
    secret = parser.add_mutually_exclusive_group()
    secret.add_argument("--secret", help="tunnel secret (default: a fresh random one)")
    secret.add_argument("--no-secret", action="store_true",
                        help="no challenge: clients say Hello straight away")
    parser.add_argument("--tunnel-server", action="append", default=[], type=tunnel_server,
                        metavar="HOST[@MIN-MAX]",
                        help="one more tunnel server of its own (bore listener, HTTPS front, "
                        "secret), listed by GET /api/tunnels?size= for file sizes from MIN to "
                        "MAX bytes (either bound optional; repeatable, listed in this order)")
    parser.add_argument("--fault", action="append", default=[], type=fault_switch,
                        metavar="NAME[=N]", help="switch a fault on (repeatable)")
    parser.add_argument("--heartbeat", type=float, default=2.0,
                        help="seconds between heartbeats on control connections")
    parser.add_argument("--visitor-timeout", type=float, default=10.0,
                        help="seconds a visitor waits for its data connection")
    parser.add_argument("--handshake-timeout", type=float, default=60.0,
                        help="seconds allowed for a client's TLS handshake and first messages")
    parser.add_argument("--bore-port", type=int, default=0, help="tunnel endpoint port")
    parser.add_argument("--front-port", type=int, default=0, help="HTTPS front port")
    parser.add_argument("--api-port", type=int, default=0, help="service endpoint port")
    parser.add_argument("--state-dir", type=Path,
                        help="where certificates, the account database (accounts.sqlite3), "
                        "the service's keys, the dev mailbox (mailbox/, one file per "
                        "address) and the uploads (uploads/) go; given, they survive a "
                        "restart (default: a temporary "
                        "directory, removed at exit)")
    parser.add_argument("--env-file", type=Path,
                        help="also write the environment for pwg there, as shell `export` "
                        "lines (written before the start line is printed)")
    upload = parser.add_argument_group("uploads")
    upload.add_argument("--upload-method", default="POST",
                        help='the `method` announced for chunks: "POST", "PUT", or "none" '
                        "to leave the member out (default POST)")
    upload.add_argument("--upload-chunk-size", type=int,
                        help="the `chunkSize` announced, in bytes (default: none, the program "
                        "chooses)")
    upload.add_argument("--upload-endpoints", choices=["single", "list", "none"],
                        default="single",
                        help="announce one `endpoint`, a list of `endpoints` (one per chunk), "
                        "or neither (default single)")
    upload.add_argument("--no-upload-commit", action="store_true",
                        help="announce no `commit` URL: the chunks are joined at the end call")
    upload.add_argument("--upload-retention", type=float, metavar="SECONDS",
                        help="every retention time lasts this many seconds instead (for "
                        "expiry tests)")
    upload.add_argument("--upload-ready-delay", type=float, default=0.0, metavar="SECONDS",
                        help='seconds the readiness check answers "pending" after the end')
    parser.add_argument("--log-level", default="INFO",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    return parser.parse_args(argv)


def fault_switch(text):
    try:
        parse_fault(text)
    except UnknownFault as error:
        raise argparse.ArgumentTypeError(str(error)) from error
    return text


def tunnel_server(text):
    try:
        return parse_server(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from error


def upload_settings(args) -> UploadSettings:
    settings = UploadSettings()
    try:
        settings.update({
            "method": None if args.upload_method.lower() == "none" else args.upload_method,
            "chunkSize": args.upload_chunk_size, "endpoints": args.upload_endpoints,
            "commit": not args.no_upload_commit, "retentionSeconds": args.upload_retention,
            "readyDelay": args.upload_ready_delay,
        })
    except ValueError as error:
        sys.exit(f"devservice: {error}")
    return settings


def server_context(cert_file, key_file) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    context.sni_callback = record_server_name
    return context


def start_line(args, secret, bore, front, api, accounts, ca_file, state_dir, faults,
               tunnel_list) -> dict:
    host = args.host
    connect_to = ",".join([
        f"0.{host}:443:127.0.0.1:{bore.port}",
        f"{host}:443:127.0.0.1:{front.port}",
        *tunnel_list.connect_to(),
    ])
    return {
        "service": "parcelwing-devservice",
        "pid": os.getpid(),
        "host": host,
        "secret": secret,
        "bore": {"host": "127.0.0.1", "port": bore.port, "serverName": f"0.{host}"},
        "front": {"host": "127.0.0.1", "port": front.port, "url": f"https://{host}/"},
        "api": {"url": api.url},
        "mailbox": {"url": f"{api.url}/_dev/mailbox", "dir": str(state_dir / "mailbox")},
        "caFile": str(ca_file),
        "stateDir": str(state_dir),
        "faults": faults.names(),
        "tunnelServers": tunnel_list.describe(),
        # For visitors: send every HTTPS host to the front (curl --connect-to).
        "curlConnectTo": f"::127.0.0.1:{front.port}",
        "env": {
            "PWG_TUNNEL_HOST": host,
            "PWG_TUNNEL_SECRET": secret if secret is not None else "",
            "PWG_CONNECT_TO": connect_to,
            "SSL_CERT_FILE": str(ca_file),
            "FILESHARE_TEST": api.url,
            "PWG_ENDORSEMENT_PUBLIC_KEY": accounts.endorsement_key.public_b64,
            # Reports go to the service's own collectors (GET /_dev/telemetry).
            "PWG_ANALYTICS_URL": api.url,
            "CRASH_REPORT_DSN": api.url.replace("://", f"://{CRASH_REPORT_KEY}@", 1) + "/1",
        },
    }


async def run(args) -> int:
    owns_state = args.state_dir is None
    state_dir = Path(tempfile.mkdtemp(prefix="pwg-devservice-")) if owns_state \
        else args.state_dir
    try:
        certs = make_certificates(args.host, state_dir,
                                  extra_hosts=[host for host, _ in args.tunnel_server])
        secret = None if args.no_secret else (args.secret or "".join(
            secrets.choice(string.ascii_letters + string.digits) for _ in range(SECRET_LENGTH)
        ))
        faults = Faults(args.fault)
        bore = BoreServer(
            args.host, secret,
            (server_context(certs.cert_file, certs.key_file),
             server_context(certs.wrong_cert_file, certs.wrong_key_file)),
            faults, heartbeat=args.heartbeat, visitor_timeout=args.visitor_timeout,
            handshake_timeout=args.handshake_timeout,
        )
        tunnel_list = TunnelList(
            args.tunnel_server, server_context(certs.cert_file, certs.key_file),
            server_context(certs.wrong_cert_file, certs.wrong_key_file), faults,
            heartbeat=args.heartbeat, visitor_timeout=args.visitor_timeout,
            handshake_timeout=args.handshake_timeout,
        )
        front = HttpsFront(args.host, server_context(certs.cert_file, certs.key_file), bore)
        bore.visitor_hint = lambda port: (
            f"curl --connect-to ::127.0.0.1:{front.port} --cacert {certs.ca_file} "
            f"https://{port}.{args.host}/"
        )
        app = make_app()
        add_dev_routes(app, faults, bore)
        tunnel_list.add_routes(app)
        accounts = AccountService(state_dir, faults)
        accounts.add_routes(app)
        uploads = UploadService(state_dir, faults, accounts, args.host, certs.ca_file,
                                upload_settings(args))
        uploads.add_routes(app)
        collectors = Collectors(faults)
        collectors.add_routes(app)
        front.files = uploads
        api = ApiServer(app)
        await bore.start(args.bore_port)
        await tunnel_list.start()
        uploads.front_port = await front.start(args.front_port)
        await api.start(args.api_port)
        uploads.start()

        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, stop.set)
        line = start_line(args, secret, bore, front, api, accounts, certs.ca_file, state_dir,
                          faults, tunnel_list)
        if args.env_file:
            args.env_file.write_text(
                "".join(f"export {k}={shlex.quote(v)}\n" for k, v in line["env"].items())
            )
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        log.info("listening: tunnel %d, front %d, api %d", bore.port, front.port, api.port)
        await stop.wait()
        log.info("stopping")
        collectors.close()
        await api.close()
        await uploads.close()
        await front.close()
        await bore.close()
        await tunnel_list.close()
        accounts.store.close()
        return 0
    finally:
        if owns_state:
            shutil.rmtree(state_dir, ignore_errors=True)


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(
        level=args.log_level, stream=sys.stderr,
        format="%(asctime)s %(name)s %(levelname)s: %(message)s",
    )
    try:
        return asyncio.run(run(args))
    except OSError as error:
        print(f"devservice: {error}", file=sys.stderr)
        return 1
