#!/usr/bin/env python3
"""Writes the lower-casing tables of platform/text.cpp from the Unicode
Character Database, so that both systems lower-case the same way without ICU.

usage: text_tables.py <folder with UnicodeData.txt> <output .inc>
"""
import os
import sys


def fields(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [p.strip() for p in line.split(";")]


def code_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def merged(points):
    out = []
    for first, last in sorted(points):
        if out and first <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], last)
        else:
            out.append([first, last])
    return out


def main():
    data, output = sys.argv[1], sys.argv[2]
    simple = {}
    for f in fields(os.path.join(data, "UnicodeData.txt")):
        if f[13]:
            simple[int(f[0], 16)] = int(f[13], 16)

    # Only the mappings without a condition, and Final_Sigma: the others are
    # language rules, and the lower-casing here is the root locale's.
    full = {}
    final_sigma = {}
    for f in fields(os.path.join(data, "SpecialCasing.txt")):
        cp = int(f[0], 16)
        lower = [int(x, 16) for x in f[1].split()]
        condition = f[4] if len(f) > 4 else ""
        if condition == "":
            if lower != [simple.get(cp, cp)]:
                full[cp] = lower
        elif condition == "Final_Sigma":
            final_sigma[cp] = lower

    props = {"Cased": [], "Case_Ignorable": []}
    for f in fields(os.path.join(data, "DerivedCoreProperties.txt")):
        if f[1] in props:
            props[f[1]].append(code_range(f[0]))

    out = ["// Made by text_tables.py from the Unicode Character Database; not edited by hand."]
    out.append("constexpr CaseMapping simple_lower[] = {")
    out += ["    {0x%X, 0x%X}," % (cp, simple[cp]) for cp in sorted(simple)]
    out.append("};")
    out.append("constexpr FullMapping full_lower[] = {")
    for cp in sorted(full):
        m = full[cp]
        assert len(m) <= 3
        out.append("    {0x%X, %d, {%s}}," % (cp, len(m), ", ".join("0x%X" % x for x in m)))
    out.append("};")
    out.append("constexpr CaseMapping final_sigma_lower[] = {")
    for cp in sorted(final_sigma):
        assert len(final_sigma[cp]) == 1
        out.append("    {0x%X, 0x%X}," % (cp, final_sigma[cp][0]))
    out.append("};")
    for name, var in (("Cased", "cased"), ("Case_Ignorable", "case_ignorable")):
        out.append("constexpr CodeRange %s[] = {" % var)
        out += ["    {0x%X, 0x%X}," % (a, b) for a, b in merged(props[name])]
        out.append("};")
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
