#!/usr/bin/env python3
"""Builds a signed update catalog as an update server publishes it.

    update_catalog.py <catalog.json>

The catalog file names a keys folder, a served folder, a work folder, the
patch installer's language library and the products with their releases and
packages. For each product the script writes, below the served folder, in the
maker's layout ("updates/<folder>/") and in the staging layout
("QorAppUpdates/<folder>/"):

- AvailableUpdateInfoDll_x64.dll: a resource-only PE library whose resource
  101 of type XML is the product's AvailableUpdateInfo.xml, Authenticode-signed
  by the maker;
- one package file per package: a PE file whose RCDATA resource CABINET is a
  cabinet of the patch's setup image (SuiteInstaller.XML, SuiteInstaller.inf,
  the English language folder with its texts, the patch file and the payload), signed alike.

The keys folder gets, when it has none yet, a root CA (ca.pem, the trust
anchor an installation names) and the maker's code-signing leaf (maker.pem,
maker.key, subject CN=ZQ, O=ZQ). Tools: openssl, osslsigncode, gcab and the
mingw-w64 binutils (x86_64-w64-mingw32-windres and -ld).

Catalog file (JSON):
{
  "keys": "<folder>", "served": "<folder>", "work": "<folder>",
  "suiteInstallerLanguage": "<path of 1033/libSuiteInstallerRes.so>",
  "server": "127.0.0.1:8080",
  "products": [{
    "name": "ZQ Lumeno Vantor PYX", "folder": "PYX", "setupProduct": 3,
    "installFolder": "<host folder>", "historyFile": "<host path>",
    "versionValue": "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\...\\\\UpdateVersionNumber",
    "releases": [{"major": "16", "minor": "5", "servicePack": "0",
                  "packages": [{"id": "PYX_4", "version": 4, "file": "pyx_4.exe"}]}]
  }]
}
Each package installs "<installFolder>/payload-<version>.txt" holding
"version <version> of <id>\\n", records itself in the history file and sets the
product's version value. The script prints, per package, one line
"<folder> <file> <md5> <size in bytes>".
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape, quoteattr

MAKER_SUBJECT = "/CN=ZQ/O=ZQ"
# {000C1086-0000-0000-C000-000000000046}: the class of a patch package.
PATCH_CLASS = bytes.fromhex("86100c0000000000c000000000000046")
# FMTID_SummaryInformation {F29F85E0-4FF9-1068-AB91-08002B27B3D9}.
SUMMARY_FMTID = bytes.fromhex("e0859ff2f94f6810ab9108002b27b3d9")


def run(argv, cwd=None):
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("update_catalog: %s failed (%d): %s" % (argv[0], done.returncode,
                                                         done.stdout.decode(errors="replace")))


def make_keys(folder):
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(folder, "maker.pem")):
        return
    with open(os.path.join(folder, "ca.ext"), "w") as f:
        f.write("basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                "subjectKeyIdentifier = hash\n")
    with open(os.path.join(folder, "maker.ext"), "w") as f:
        f.write("basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n"
                "authorityKeyIdentifier = keyid\n")
    run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.csr",
         "-subj", "/CN=Update Catalog Root"], cwd=folder)
    run(["openssl", "x509", "-req", "-in", "ca.csr", "-signkey", "ca.key", "-out", "ca.pem", "-days", "3650",
         "-sha256", "-extfile", "ca.ext"], cwd=folder)
    run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "maker.key", "-out", "maker.csr",
         "-subj", MAKER_SUBJECT], cwd=folder)
    run(["openssl", "x509", "-req", "-in", "maker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
         "-out", "maker.pem", "-days", "730", "-sha256", "-extfile", "maker.ext"], cwd=folder)


def signed_resource_image(keys, work, payload, declaration, out):
    """A resource-only PE library of one resource, signed by the maker."""
    folder = tempfile.mkdtemp(dir=work)
    try:
        with open(os.path.join(folder, "payload.bin"), "wb") as f:
            f.write(payload)
        with open(os.path.join(folder, "res.rc"), "w") as f:
            f.write('%s "payload.bin"\n' % declaration)
        run(["x86_64-w64-mingw32-windres", "--preprocessor=cat", "res.rc", "-O", "coff", "-o", "res.o"], cwd=folder)
        run(["x86_64-w64-mingw32-ld", "-shared", "-e", "0", "-o", "image.dll", "res.o"], cwd=folder)
        run(["osslsigncode", "sign", "-certs", os.path.join(keys, "maker.pem"), "-key",
             os.path.join(keys, "maker.key"), "-h", "sha256", "-in", "image.dll", "-out", "signed.dll"], cwd=folder)
        os.replace(os.path.join(folder, "signed.dll"), out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def summary_stream(revision):
    """The summary information property set: code page and revision number."""
    text = revision.encode("ascii") + b"\0"
    text += b"\0" * (-len(text) % 4)
    code_page = struct.pack("<IhH", 2, 1252, 0)  # VT_I2
    revision_value = struct.pack("<II", 0x1E, len(revision) + 1) + text  # VT_LPSTR
    entries = [(1, code_page), (9, revision_value)]
    offset = 8 + 8 * len(entries)
    table, values = b"", b""
    for pid, value in entries:
        table += struct.pack("<II", pid, offset + len(values))
        values += value
    section = struct.pack("<II", 8 + len(table) + len(values), len(entries)) + table + values
    header = struct.pack("<HHI", 0xFFFE, 0, 0x00020006) + b"\0" * 16 + struct.pack("<I", 1)
    header += SUMMARY_FMTID + struct.pack("<I", 48)
    stream = header + section
    # At the cut-off size the stream lies in ordinary sectors (no mini stream).
    return stream + b"\0" * (4096 - len(stream))


def directory_entry(name, kind, child, start, size, clsid=b"\0" * 16):
    encoded = (name + "\0").encode("utf-16-le") if name else b""
    entry = encoded.ljust(64, b"\0")
    entry += struct.pack("<HBB", len(encoded), kind, 1)
    entry += struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, child)
    entry += clsid + struct.pack("<I", 0) + b"\0" * 16
    entry += struct.pack("<IQ", start, size)
    return entry


def patch_file(revision):
    """A compound file of the patch class holding its summary information."""
    stream = summary_stream(revision)
    stream_sectors = len(stream) // 512
    free, end, fat_sector = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    fat = [fat_sector, end] + [3 + i for i in range(stream_sectors - 1)] + [end]
    fat += [free] * (128 - len(fat))
    header = bytes.fromhex("d0cf11e0a1b11ae1") + b"\0" * 16
    header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
    header += struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, end, 0, end, 0)
    header += struct.pack("<I", 0) + struct.pack("<I", free) * 108
    directory = directory_entry("Root Entry", 5, 1, end, 0, PATCH_CLASS)
    directory += directory_entry("\x05SummaryInformation", 2, 0xFFFFFFFF, 2, len(stream))
    directory += directory_entry("", 0, 0xFFFFFFFF, 0, 0) * 2
    assert len(header) == 512 and len(directory) == 512
    return header + struct.pack("<128I", *fat) + directory + stream


def patch_description(product, package, msp):
    version = str(package["version"])
    payload = "payload-%s.txt" % version
    install = product["installFolder"]
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n<Update>\n<CommonValue></CommonValue>\n'
        "<Information><Product>%d</Product><Name>%s</Name><Date>12/01/2026</Date>"
        "<ProductMajorVersion>%s</ProductMajorVersion><ProductMinorVersion>%s</ProductMinorVersion>"
        "<ProductBuildNumber>843</ProductBuildNumber><Version>%s</Version><BuildNumber>%s</BuildNumber>"
        "<Description>%s</Description></Information>\n<Operations>\n"
        '<Operation family="UpdateHistory" sequence="10"><MspFile>&lt;workingdir&gt;\\%s</MspFile>'
        "<HistoryFile>%s</HistoryFile></Operation>\n"
        '<Operation family="File" sequence="20"><Action>Copy</Action>'
        "<SrcPath>&lt;workingdir&gt;\\%s</SrcPath><DestPath>%s</DestPath></Operation>\n"
        '<Operation family="Registry" sequence="30"><Action>Create</Action><From>'
        '<RegKeyValue Location=%s ValueType="REG_SZ">%s</RegKeyValue></From></Operation>\n'
        "</Operations>\n</Update>\n"
        % (product["setupProduct"], escape(package["id"]), product["release"]["major"],
           product["release"]["minor"], version, version, escape("Update %s" % package["id"]), escape(msp),
           escape(product["historyFile"]), payload, escape(install + "/" + payload),
           quoteattr(product["versionValue"]), version))


def build_package(catalog, product, package, out):
    work = tempfile.mkdtemp(dir=catalog["work"])
    try:
        content = os.path.join(work, "image")
        os.makedirs(os.path.join(content, "1033"))
        msp = os.path.splitext(package["file"])[0] + ".msp"
        with open(os.path.join(content, "SuiteInstaller.XML"), "w") as f:
            f.write(patch_description(product, package, msp))
        with open(os.path.join(content, "SuiteInstaller.inf"), "w", newline="") as f:
            f.write("[1033]\r\nResourceDLLFile=1033\\libSuiteInstallerRes.so\r\n")
        shutil.copyfile(catalog["suiteInstallerLanguage"], os.path.join(content, "1033", "libSuiteInstallerRes.so"))
        with open(os.path.join(content, "1033", "localization.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n<LocalizedData>'
                    '<String ID="4">A command of the update failed.</String>'
                    '<String ID="9">The update cannot be installed on this computer.</String></LocalizedData>\n')
        with open(os.path.join(content, "payload-%d.txt" % package["version"]), "w") as f:
            f.write("version %d of %s\n" % (package["version"], package["id"]))
        # The patch code: one of its own per package.
        code = hashlib.md5(("%s/%s" % (product["folder"], package["id"])).encode()).hexdigest().upper()
        revision = "{%s-%s-%s-%s-%s}" % (code[:8], code[8:12], code[12:16], code[16:20], code[20:])
        with open(os.path.join(content, msp), "wb") as f:
            f.write(patch_file(revision))
        names = sorted(os.path.relpath(os.path.join(d, n), content) for d, _, files in os.walk(content)
                       for n in files)
        cabinet = os.path.join(work, "image.cab")
        run(["gcab", "-c", "-z", cabinet] + names, cwd=content)
        with open(cabinet, "rb") as f:
            signed_resource_image(catalog["keys"], work, f.read(), "CABINET RCDATA", out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def description(product, built):
    xml = '<?xml version="1.0" encoding="UTF-8"?>\r\n<Product Name=%s SchemaVersion="1.0">\r\n' % quoteattr(
        product["name"])
    for release in product["releases"]:
        xml += "<Release MajorVersion=%s MinorVersion=%s ServicePack=%s>\r\n" % (
            quoteattr(release["major"]), quoteattr(release["minor"]), quoteattr(release["servicePack"]))
        for package in release["packages"]:
            checksum, size = built[package["id"]]
            xml += (
                "<Package Id=%s PublishedDate=\"12/01/2026\"><Desc>%s</Desc><Path>%s</Path><Update>%s</Update>"
                "<Size>%d</Size><LastRebootableUpdateVersion>-1</LastRebootableUpdateVersion>"
                "<RebootRequired>0</RebootRequired><Checksum>%s</Checksum><UpdateURL>%s</UpdateURL>"
                "<UpdateBuild>843</UpdateBuild><UpdateVersionNumber>%d</UpdateVersionNumber></Package>\r\n"
                % (quoteattr(package["id"]), escape("Update %s" % package["id"]),
                   escape("updates/%s/%s" % (product["folder"], package["file"])), escape(package["file"]),
                   (size + 1023) // 1024, checksum,
                   escape("http://%s/updates/%s/%s" % (product.get("server", ""), product["folder"],
                                                        package["file"])), package["version"]))
        xml += "</Release>\r\n"
    return xml + "</Product>\r\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        catalog = json.load(f)
    make_keys(catalog["keys"])
    os.makedirs(catalog["work"], exist_ok=True)
    for product in catalog["products"]:
        product.setdefault("server", catalog.get("server", ""))
        folders = [os.path.join(catalog["served"], "updates", product["folder"]),
                   os.path.join(catalog["served"], "QorAppUpdates", product["folder"])]
        for folder in folders:
            os.makedirs(folder, exist_ok=True)
        built = {}
        for release in product["releases"]:
            product["release"] = release
            for package in release["packages"]:
                made = os.path.join(catalog["work"], package["file"])
                build_package(catalog, product, package, made)
                with open(made, "rb") as f:
                    data = f.read()
                built[package["id"]] = (hashlib.md5(data).hexdigest(), len(data))
                for folder in folders:
                    shutil.copyfile(made, os.path.join(folder, package["file"]))
                os.remove(made)
                print("%s %s %s %d" % (product["folder"], package["file"], built[package["id"]][0], len(data)))
        xml = description(product, built).encode("utf-8")
        library = os.path.join(catalog["work"], "AvailableUpdateInfoDll_x64.dll")
        signed_resource_image(catalog["keys"], catalog["work"], xml, "101 XML", library)
        for folder in folders:
            shutil.copyfile(library, os.path.join(folder, "AvailableUpdateInfoDll_x64.dll"))
        os.remove(library)
    for folder in ("updates", "QorAppUpdates"):
        for d, dirs, files in os.walk(os.path.join(catalog["served"], folder)):
            os.chmod(d, 0o755)
            for n in files:
                os.chmod(os.path.join(d, n), 0o644)


if __name__ == "__main__":
    main()
