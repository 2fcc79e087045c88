#!/usr/bin/env python3
"""Draws docs/call_path.svg: how a call travels between a client, the port mapper and a
server, over UDP (with a lost datagram sent again) and over TCP (records).

    python3 docs/call_path.py > docs/call_path.svg
"""

LANES = [("client", "clntudp_create / clnttcp_create"),
         ("port mapper", "program 100000, port 111"),
         ("server", "svcudp_create / svctcp_create, svc_run")]
LANE_X = [125, 405, 675]
WIDTH, TOP, STEP = 800, 90, 38

# (from lane, to lane, label, style): style "lost" ends in a cross half-way, "note" is
# a line of text across the lanes, "stream" is drawn for TCP records.
STEPS = [
    ("note", "the server starts: it tells the port mapper where it listens"),
    (2, 1, "SET (prog, vers, udp, 1234)   (UDP)", "plain"),
    (1, 2, "true", "reply"),
    ("note", "a UDP call: the client asks for the port, then calls"),
    (0, 1, "GETPORT (prog, vers, udp)", "plain"),
    (1, 0, "1234", "reply"),
    (0, 2, "CALL xid 7, proc 1, credential, arguments", "lost"),
    ("note", "no reply within the retry wait: the same datagram again"),
    (0, 2, "CALL xid 7 (the same bytes)", "plain"),
    (2, 0, "REPLY xid 7: accepted, results   (only from the address called)", "reply"),
    ("note", "a TCP call: each message is a record, behind a 4-byte fragment header"),
    (0, 2, "connect; [0x80000038] CALL xid 8 ...", "stream"),
    (2, 0, "[0x8000001c] REPLY xid 8 ...", "stream"),
]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def arrow(y, a, b, label, style):
    x1, x2 = LANE_X[a], LANE_X[b]
    sign = 1 if x2 > x1 else -1
    colour = {"plain": "#1f4e79", "reply": "#2e7d32", "lost": "#b71c1c",
              "stream": "#6a1b9a"}[style]
    dash = ' stroke-dasharray="6 4"' if style == "reply" else ""
    width = 3 if style == "stream" else 1.6
    out = []
    if style == "lost":
        end = x1 + (x2 - x1) * 0.4  # short of the port mapper's lane: it is not involved
        out.append(f'<line x1="{x1}" y1="{y}" x2="{end}" y2="{y}" stroke="{colour}" '
                   f'stroke-width="{width}"/>')
        out.append(f'<path d="M{end-7},{y-7} L{end+7},{y+7} M{end-7},{y+7} L{end+7},{y-7}" '
                   f'stroke="{colour}" stroke-width="2.5"/>')
        out.append(f'<text x="{end+12}" y="{y+16}" fill="{colour}" font-size="12">lost</text>')
    else:
        tip = x2 - sign * 2
        out.append(f'<line x1="{x1}" y1="{y}" x2="{tip - sign * 8}" y2="{y}" '
                   f'stroke="{colour}" stroke-width="{width}"{dash}/>')
        out.append(f'<path d="M{tip},{y} L{tip - sign * 10},{y - 5} L{tip - sign * 10},{y + 5} '
                   f'Z" fill="{colour}"/>')
    at, anchor = ((x1 + x2) / 2, "middle") if style != "lost" else (x1 + 8, "start")
    out.append(f'<text x="{at}" y="{y - 6}" text-anchor="{anchor}" fill="{colour}" '
               f'font-size="12" stroke="white" stroke-width="4" paint-order="stroke">'
               f'{esc(label)}</text>')
    return out


def main():
    height = TOP + STEP * len(STEPS) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'viewBox="0 0 {WIDTH} {height}" font-family="sans-serif">',
           f'<rect width="{WIDTH}" height="{height}" fill="white"/>']
    for (name, detail), x in zip(LANES, LANE_X):
        out.append(f'<rect x="{x-112}" y="14" width="224" height="46" rx="6" fill="#eef3f8" '
                   f'stroke="#1f4e79"/>')
        out.append(f'<text x="{x}" y="34" text-anchor="middle" font-size="15" '
                   f'font-weight="bold">{esc(name)}</text>')
        out.append(f'<text x="{x}" y="51" text-anchor="middle" font-size="11" '
                   f'fill="#444">{esc(detail)}</text>')
        out.append(f'<line x1="{x}" y1="60" x2="{x}" y2="{height - 14}" stroke="#999" '
                   f'stroke-dasharray="3 3"/>')
    y = TOP
    for step in STEPS:
        if step[0] == "note":
            out.append(f'<text x="14" y="{y + 4}" font-size="12" font-style="italic" '
                       f'fill="#555">{esc(step[1])}</text>')
        else:
            out.extend(arrow(y, *step))
        y += STEP
    out.append("</svg>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
