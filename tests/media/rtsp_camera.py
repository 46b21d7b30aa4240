#!/usr/bin/python3
# A camera for the RTSP client feed tests: GStreamer's RTSP server on
# 127.0.0.1 serving H.264 clips over RTP. Prints "ready" once it listens and
# one "REQ <method> <uri>" line per request it takes.
#   rtsp_camera.py PORT VIDEO.h264 AV.mkv LONG.h264 [SHORT.h264]
# Mounts: /video (the H.264 clip alone), /av (clip with an A-law audio
# track, announced without a range as the raw clip is), /auth (as /video, Basic user "user" password "pa@ss"), /range10
# (the long clip, its SDP announcing a 10 s range), /short (the short clip).
# A stream's RTCP BYE goes out only once its last RTP packet is sent. The
# camera sends in real time, but never more than the client's socket can
# hold: a packet waits while the client has much unread (see PacedToReader).
import ctypes
import signal
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer, GstSdp  # noqa: E402

# Dies with the test that started it, however that one ends.
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
Gst.init(None)
port, video, av, long_video = sys.argv[1:5]
short_video = sys.argv[5] if len(sys.argv) > 5 else video

VIDEO = "( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )" % video
AV = ("( filesrc location=%s ! matroskademux name=d d.video_0 ! queue ! h264parse ! "
      "rtph264pay name=pay0 pt=96 config-interval=0 d.audio_0 ! queue ! rtppcmapay name=pay1 pt=8 )" % av)
LONG = "( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )" % long_video
SHORT = "( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )" % short_video


def log(*words):
    print(*words, flush=True)


def set_range(obj, npt):
    """Sets every "range" attribute of an SDP message or media to npt, or
    removes it when npt is None."""
    for i in reversed(range(obj.attributes_len())):
        if obj.get_attribute(i).key != "range":
            continue
        if npt is None:
            obj.remove_attribute(i)
        else:
            attr = GstSdp.SDPAttribute()
            attr.set("range", npt)
            obj.replace_attribute(i, attr)


class RangedMedia(GstRtspServer.RTSPMedia):
    """Announces the range NPT whatever the stream's length; None: no range."""

    NPT = None

    def do_setup_sdp(self, sdp, info):
        if not GstRtspServer.RTSPMedia.do_setup_sdp(self, sdp, info):
            return False
        set_range(sdp, self.NPT)
        for i in range(sdp.medias_len()):
            set_range(sdp.get_media(i), self.NPT)
        return True


class Range10Media(RangedMedia):
    """Announces a range of 10 seconds."""

    NPT = "npt=0-10"


class LiveMedia(RangedMedia):
    """Announces no range, as a live camera does: the client then keeps no
    stream timer, and a client that reads slowly (the camera holds its
    packets for it) still gets the whole clip."""


def on_request(client, ctx, method):
    words = ["REQ", method, ctx.uri.get_request_uri() if ctx.uri else ""]
    if method == "SETUP":
        res, transport = ctx.request.get_header(GstRtsp.RTSPHeaderField.TRANSPORT, 0)
        words.append(transport if res == GstRtsp.RTSPResult.OK else "")
    log(*words)


def on_client(server, client):
    for sig in ("describe-request", "setup-request", "play-request", "teardown-request"):
        client.connect(sig, on_request, sig.split("-")[0].upper())


def udp_sinks_after(pad, seen=None):
    """The multiudpsink elements downstream of a source pad, through bins."""
    seen = set() if seen is None else seen
    peer = pad.get_peer()
    if peer is None:
        return []
    if isinstance(peer.get_parent(), Gst.GhostPad):
        # Into a bin's source ghost pad from inside: on from the bin.
        return udp_sinks_after(peer.get_parent(), seen)
    element = peer.get_parent_element()
    if element is None or element in seen:
        return []
    seen.add(element)
    if element.get_factory() and element.get_factory().get_name() == "multiudpsink":
        return [element]
    if peer.get_name().startswith("send_rtp_sink"):
        # rtpbin: the packets leave by the twin of the pad they entered.
        out = element.get_static_pad(peer.get_name().replace("send_rtp_sink", "send_rtp_src"))
        return udp_sinks_after(out, seen) if out else []
    if isinstance(peer, Gst.GhostPad) and peer.get_target() is not None:
        element = peer.get_target().get_parent_element()
    sinks = []
    for src in element.srcpads:
        sinks += udp_sinks_after(src, seen)
    return sinks


class LastPacketsFirst:
    """Holds a payloader's end of stream until its UDP sinks have sent every
    packet before it, so that the session's RTCP BYE, which the end of stream
    sets off, never overtakes the stream's last RTP packets. A mark sent
    down the stream ahead of the end tells: a sink takes it only once it has
    sent what came before it."""

    MARK = "camera-last-packets-mark"

    def __init__(self, pay):
        pay.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self.probe)

    def probe(self, pad, info):
        if info.get_event().type != Gst.EventType.EOS:
            return Gst.PadProbeReturn.OK
        sinks = udp_sinks_after(pad)
        left = [len(sinks)]
        done = threading.Event()

        def seen(sink_pad, sink_info):
            s = sink_info.get_event().get_structure()
            if s is not None and s.get_name() == self.MARK:
                left[0] -= 1
                if left[0] == 0:
                    done.set()
                return Gst.PadProbeReturn.REMOVE
            return Gst.PadProbeReturn.OK

        for sink in sinks:
            sink.get_static_pad("sink").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, seen)
        if sinks:
            pad.push_event(Gst.Event.new_custom(Gst.EventType.CUSTOM_DOWNSTREAM, Gst.Structure.new_empty(self.MARK)))
            done.wait(20)
        return Gst.PadProbeReturn.OK


def unread_bytes(port):
    """What waits unread on this network namespace's UDP socket bound to
    port, as the kernel counts it against the socket's receive buffer; 0
    when there is none."""
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return int(fields[4].split(":")[1], 16)
        except (OSError, StopIteration, IndexError, ValueError):
            continue
    return 0


class PacedToReader:
    """Holds each packet of a payloader's stream, before its UDP sink sends
    it, while a client's socket has more than UNREAD_MAX bytes unread. A
    client that is slow for a while (a test process starved on a loaded
    machine) then gets the stream late instead of losing the packets that
    its socket has no room for; the largest picture of the clips and
    UNREAD_MAX together fit well within the smallest receive buffer a
    socket has by default. Once the client's socket is gone nothing is
    held, and nothing is held longer than HOLD_MAX seconds."""

    UNREAD_MAX = 64 * 1024
    HOLD_MAX = 60

    def __init__(self, pay):
        pay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.first)

    def first(self, pad, _info):
        # The sinks exist once the stream plays to a client.
        sinks = udp_sinks_after(pad)
        if not sinks:
            return Gst.PadProbeReturn.OK
        for sink in sinks:
            sink.get_static_pad("sink").add_probe(
                Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST,
                lambda _pad, _info, sink=sink: self.hold(sink))
        return Gst.PadProbeReturn.REMOVE

    def hold(self, sink):
        ports = [int(c.rsplit(":", 1)[1]) for c in (sink.get_property("clients") or "").split(",") if ":" in c]
        give_up = time.monotonic() + self.HOLD_MAX
        while any(unread_bytes(p) > self.UNREAD_MAX for p in ports) and time.monotonic() < give_up:
            time.sleep(0.002)
        return Gst.PadProbeReturn.OK


def on_media_configure(_factory, media):
    bin_ = media.get_element()
    for i in range(media.n_streams()):
        pay = bin_.get_by_name("pay%d" % i)
        if pay is not None:
            LastPacketsFirst(pay)
            PacedToReader(pay)


def factory(launch, role="anonymous", media=None):
    f = GstRtspServer.RTSPMediaFactory()
    if media:
        f.set_media_gtype(media)
    f.connect("media-configure", on_media_configure)
    f.set_launch(launch)
    f.set_shared(False)
    f.add_role_from_structure(Gst.Structure.from_string(
        role + ", media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    if role != "anonymous":
        # Seen by everybody, so that a client without credentials gets 401.
        f.add_role_from_structure(Gst.Structure.from_string(
            "anonymous, media.factory.access=(boolean)true, media.factory.construct=(boolean)false")[0])
    return f


srv = GstRtspServer.RTSPServer()
srv.connect("client-connected", on_client)
srv.set_address("127.0.0.1")
srv.set_service(port)
mounts = srv.get_mount_points()
mounts.add_factory("/video", factory(VIDEO))
mounts.add_factory("/av", factory(AV, media=LiveMedia.__gtype__))
mounts.add_factory("/auth", factory(VIDEO, role="user"))
mounts.add_factory("/range10", factory(LONG, media=Range10Media.__gtype__))
mounts.add_factory("/short", factory(SHORT))
auth = GstRtspServer.RTSPAuth()
token = GstRtspServer.RTSPToken()
token.set_string("media.factory.role", "user")
auth.add_basic(GstRtspServer.RTSPAuth.make_basic("user", "pa@ss"), token)
anonymous = GstRtspServer.RTSPToken()
anonymous.set_string("media.factory.role", "anonymous")
auth.set_default_token(anonymous)
srv.set_auth(auth)
if srv.attach(None) == 0:
    log("attach failed")
    sys.exit(1)
log("ready")
GLib.MainLoop().run()
