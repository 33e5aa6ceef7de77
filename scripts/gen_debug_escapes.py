#!/usr/bin/env python3
# Prints the ranges of code points (above ASCII) that a Rust-style Debug
# string shows as \u{..}; pasted into src/core/json_read.cpp.
import unicodedata, sys
# Code points a Rust-style Debug string escapes as \u{..}: categories
# Zs (but the space), Zl, Zp, Cc, Cf, Cs, Co, Cn, and Grapheme_Extend.
other_grapheme_extend = [(0x09BE,0x09BE),(0x09D7,0x09D7),(0x0B3E,0x0B3E),(0x0B57,0x0B57),
 (0x0BBE,0x0BBE),(0x0BD7,0x0BD7),(0x0CC2,0x0CC2),(0x0CD5,0x0CD6),(0x0D3E,0x0D3E),(0x0D57,0x0D57),
 (0x0DCF,0x0DCF),(0x0DDF,0x0DDF),(0x1B35,0x1B35),(0x200C,0x200C),(0x302E,0x302F),(0xFF9E,0xFF9F),
 (0x1133E,0x1133E),(0x11357,0x11357),(0x114B0,0x114B0),(0x114BD,0x114BD),(0x115AF,0x115AF),
 (0x11930,0x11930),(0x1D165,0x1D165),(0x1D16E,0x1D172),(0xE0020,0xE007F)]
oge = set()
for a,b in other_grapheme_extend: oge.update(range(a,b+1))
def esc(c):
    if c == 0x20: return False
    cat = unicodedata.category(chr(c))
    if cat in ("Zs","Zl","Zp","Cc","Cf","Cs","Co","Cn"): return True
    if cat in ("Mn","Me") or c in oge: return True
    return False
ranges=[]
start=None
for c in range(0x80, 0x110000):
    e = esc(c)
    if e and start is None: start=c
    if not e and start is not None: ranges.append((start,c-1)); start=None
if start is not None: ranges.append((start,0x10FFFF))
print(len(ranges), file=sys.stderr)
out=[]
for i in range(0,len(ranges),4):
    out.append("    " + " ".join("{0x%X, 0x%X}," % r for r in ranges[i:i+4]))
print("\n".join(out))
