#!/usr/bin/env python3
"""Writes the C++ table of Russian country names, sorted by ISO 3166-1 alpha-2 code, from Debian's
iso-codes: the list of countries (iso_3166-1.json) and its Russian translation (iso_3166-1.mo).

    country_names_table.py ISO_3166_1_JSON RUSSIAN_MO OUTPUT

A country's short common name ("Южная Корея") is taken before its formal name ("Республика
Корея") when the translation has it. A country whose name the translation leaves without a
Cyrillic letter is left out, so that the lookup finds nothing rather than an English name.
"""

import gettext
import json
import sys


def has_cyrillic_letter(text):
    return any("\u0400" <= character <= "\u04ff" for character in text)


def russian_name(country, translation):
    for key in ("common_name", "name"):
        if key in country:
            name = translation.gettext(country[key])
            if has_cyrillic_letter(name):
                return name
    return None


def cpp_literal(text):
    if any(ord(character) < 0x20 for character in text):
        raise ValueError("a control character in a country name: " + repr(text))
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def table_text(countries, translation):
    rows = []
    for country in countries:
        code = country["alpha_2"]
        if len(code) != 2 or not code.isascii() or not code.isupper():
            raise ValueError("not a two-letter code: " + repr(code))
        name = russian_name(country, translation)
        if name is not None:
            rows.append((code, name))
    rows.sort()
    lines = [
        "// Generated at build time from Debian's iso-codes (ISO 3166-1 and its Russian translation)",
        "// by backend/diagnostics/country_names_table.py; sorted by code.",
        "inline constexpr std::array<CountryName, %d> russian_country_names = {{" % len(rows),
    ]
    lines += ["    {%s, %s}," % (cpp_literal(code), cpp_literal(name)) for code, name in rows]
    lines.append("}};")
    return "\n".join(lines) + "\n"


def main(arguments):
    if len(arguments) != 3:
        sys.exit("usage: country_names_table.py ISO_3166_1_JSON RUSSIAN_MO OUTPUT")
    list_file, translation_file, output_file = arguments
    with open(list_file, encoding="utf-8") as stream:
        countries = json.load(stream)["3166-1"]
    with open(translation_file, "rb") as stream:
        translation = gettext.GNUTranslations(stream)
    text = table_text(countries, translation)
    with open(output_file, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
