#!/usr/bin/env python3
"""Makes a carving benchmark image of real files, laid out as on a used card.

  make_real_files_image.py OUT_DIR [SIZE_MIB]

OUT_DIR/pool          the files: pictures, fonts, archives, documents and sounds that Debian
                      packages ship on this machine, and variants that ImageMagick, ffmpeg,
                      gzip, exiftool and LibreOffice write (every BMP header size, JPEGs that
                      start with other segments than JFIF or Exif, tiled and compressed TIFFs,
                      the MP4 family brands, OpenDocument files; files whose tags name them:
                      camera EXIF, audio and video titles, PDF titles)
OUT_DIR/real.img      SIZE_MIB (default 1024) of those files, each at a sector-aligned offset.
                      The rest of a file's last sector holds zeros, random bytes or leftovers of
                      another file; between files lie nothing, random sectors, zero sectors or
                      leftovers of other files.
OUT_DIR/real.tsv      sector, length, sha256 and format of every placed file (the manifest
                      format of score_carvers.py)
"""
import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys
import zipfile

SECTOR = 512
rnd = random.Random(19)


def quiet(*args):
    subprocess.run(args, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def system_files(roots_and_names, limit):
    """Regular files of more than 1 KiB below the roots whose names match, in random order."""
    found = set()
    for roots, names in roots_and_names:
        expr = []
        for n in names:
            expr += ["-o", "-iname", n]
        out = subprocess.run(["find", *roots, "-xdev", "-type", "f", "-size", "+1k", "(", *expr[1:], ")"],
                             capture_output=True, text=True, check=False).stdout
        found.update(p for p in out.splitlines() if p)
    found = sorted(found)
    rnd.shuffle(found)
    return found[:limit]


def make_pool(pool):
    done = os.path.join(pool, ".done")
    if os.path.exists(done):
        return
    os.makedirs(pool, exist_ok=True)
    seen = set()

    def add(path, ext):
        data = open(path, "rb").read()
        digest = hashlib.sha256(data).hexdigest()
        if digest in seen or len(data) < 1024:
            return None
        seen.add(digest)
        out = f"{pool}/{len(seen):05d}.{ext}"
        shutil.copyfile(path, out)
        return out

    pngs = system_files([(["/usr/share"], ["*.png"])], 400)
    for p in pngs[:300]:
        add(p, "png")
    for p in system_files([(["/usr/share"], ["*.gif"]), (["/usr/lib"], ["*.gif"])], 60):
        add(p, "gif")
    for p in system_files([(["/usr/share"], ["*.jp*g"]), (["/usr/lib"], ["*.jp*g"])], 40):
        add(p, "jpg")
    for p in system_files([(["/usr/share"], ["*.bmp"]), (["/usr/lib"], ["*.bmp"])], 40):
        add(p, "bmp")
    for p in system_files([(["/usr/share"], ["*.tif*"]), (["/usr/lib"], ["*.tif*"])], 40):
        add(p, "tif")
    for p in system_files([(["/usr/share/fonts"], ["*.ttf"]), (["/usr/share"], ["*.ttf"])], 40):
        add(p, "ttf")
    for p in system_files([(["/usr/share/doc"], ["*.gz"]), (["/usr/share/man"], ["*.gz"])], 250):
        add(p, "gz")
    for p in system_files([(["/usr/share"], ["*.pdf"])], 20):
        add(p, "pdf")
    for p in system_files([(["/usr/share"], ["*.wav"])], 40):
        add(p, "wav")
    for p in system_files([(["/usr/share"], ["*.ico"]), (["/usr/lib"], ["*.ico"])], 20):
        add(p, "ico")
    for p in system_files([(["/usr/share"], ["*.odt"]), (["/usr/lib"], ["*.odt", "*.ods"])], 10):
        add(p, p.rsplit(".", 1)[1])
    for p in system_files([(["/usr/share"], ["*.zip"]), (["/usr/lib"], ["*.zip"])], 20):
        add(p, "zip")

    tmp = f"{pool}/tmp"
    os.makedirs(tmp, exist_ok=True)
    big = [p for p in pngs if 20000 < os.path.getsize(p) < 3000000][:80]
    # Too few large pictures ship with the packages: plasma fractals compress like photographs.
    for i in range(len(big), 80):
        out = f"{tmp}/plasma{i}.png"
        w, h = rnd.choice([(640, 480), (1024, 768), (1600, 1200), (800, 600)])
        quiet("convert", "-seed", str(i), "-size", f"{w}x{h}", "plasma:fractal", out)
        if os.path.exists(out):
            big.append(out)
    # Pictures in every variant the writers make.
    for i, src in enumerate(big[:60]):
        variants = [
            ("jpg", ["-quality", str(rnd.randint(60, 95))]),
            ("jpg", ["-interlace", "Plane", "-quality", "85"]),        # progressive
            ("jpg", ["-strip", "-quality", "80"]),                    # starts with a table
            ("bmp", []),                                              # 124-byte header
            ("bmp", ["-define", "bmp:format=bmp4"]),                  # 108
            ("bmp3", []),                                             # 40
            ("bmp2", []),                                             # 12
            ("tif", ["-compress", "lzw"]),
            ("tif", ["-compress", "zip", "-define", "tiff:tile-geometry=64x64"]),
            ("tif", ["-compress", "none"]),
            ("gif", ["-colors", "128"]),
            ("png", ["-quality", "95"]),
        ]
        ext, opts = variants[i % len(variants)]
        out = f"{tmp}/v{i}.{ext}"
        target = {"bmp3": f"BMP3:{tmp}/v{i}.bmp", "bmp2": f"BMP2:{tmp}/v{i}.bmp"}.get(ext, out)
        quiet("convert", src, "-resize", "1024x1024>", *opts, target)
        real_ext = "bmp" if ext.startswith("bmp") else ext
        path = target.split(":", 1)[-1]
        if os.path.exists(path):
            add(path, real_ext)
    # JPEGs with an Exif segment and an embedded thumbnail.
    for i, src in enumerate(big[60:75]):
        out = f"{tmp}/e{i}.jpg"
        thumb = f"{tmp}/t{i}.jpg"
        quiet("convert", src, "-resize", "1600x1600>", "-quality", "90", out)
        quiet("convert", src, "-thumbnail", "160x120", thumb)
        quiet("exiftool", "-overwrite_original", "-Make=Bench", "-Model=Card", f"-ThumbnailImage<={thumb}", out)
        if os.path.exists(out):
            add(out, "jpg")
    # HEIF and AVIF stills.
    for i, src in enumerate(big[:6]):
        for ext in ("heic", "avif"):
            out = f"{tmp}/h{i}.{ext}"
            quiet("convert", src, "-resize", "640x640>", out)
            if os.path.exists(out):
                add(out, ext)
    # gzip as plain gzip writes it (extra flags 0) and at its best and fastest levels.
    texts = system_files([(["/usr/share/common-licenses"], ["*"]), (["/usr/share/perl"], ["*.pm"])], 60)
    for i, src in enumerate(texts):
        out = f"{tmp}/g{i}.gz"
        level = ["-6", "-9", "-1"][i % 3]
        with open(src, "rb") as f, open(out, "wb") as g:
            subprocess.run(["gzip", level, "-c"], stdin=f, stdout=g, check=False)
        add(out, "gz")
    # The MP4 family.
    ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    for i in range(4):
        secs = str(3 + 2 * i)
        video = ["-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={secs}"]
        audio = ["-f", "lavfi", "-i", f"sine=frequency={300 + 80 * i}:duration={secs}"]
        for ext, args in [("mp4", video + ["-c:v", "mpeg4"]),
                          ("mov", video + ["-c:v", "mpeg4"]),
                          ("m4a", audio + ["-c:a", "aac", "-f", "ipod"]),
                          ("3gp", video + ["-s", "176x144", "-c:v", "h263"]),
                          ("3g2", video + ["-s", "176x144", "-c:v", "h263"])]:
            out = f"{tmp}/m{i}.{ext}"
            quiet(*ff, *args, out)
            if os.path.exists(out):
                add(out, ext)
    # OpenDocument files through LibreOffice, and EPUB books.
    if shutil.which("soffice"):
        srcs = []
        for i in range(6):
            src = f"{tmp}/doc{i}.txt"
            with open(src, "w") as f:
                for k in range(150 * (i + 1)):
                    f.write(f"Paragraph {k} of document {i}: " + "lorem ipsum " * 8 + "\n")
            srcs.append(src)
        quiet("soffice", f"-env:UserInstallation=file://{tmp}/lo", "--headless", "--convert-to",
              "odt", "--outdir", tmp, *srcs)
        for i in range(6):
            if os.path.exists(f"{tmp}/doc{i}.odt"):
                add(f"{tmp}/doc{i}.odt", "odt")
    for i in range(6):
        out = f"{tmp}/b{i}.epub"
        with zipfile.ZipFile(out, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", zipfile.ZIP_STORED)
            z.writestr("META-INF/container.xml",
                       '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:'
                       'opendocument:xmlns:container"><rootfiles><rootfile full-path="c.opf" '
                       'media-type="application/oebps-package+xml"/></rootfiles></container>',
                       zipfile.ZIP_DEFLATED)
            body = "".join(f"<p>Chapter {i} line {k}</p>" for k in range(2000 * (i + 1)))
            z.writestr("ch1.xhtml", f"<html><body>{body}</body></html>", zipfile.ZIP_DEFLATED)
        add(out, "epub")
    shutil.rmtree(tmp, ignore_errors=True)
    open(done, "w").close()


def add_tagged(pool):
    """Files whose own tags name them (camera EXIF, audio and video titles, PDF titles), added
    to a pool once; pools made before keep their other files."""
    done = os.path.join(pool, ".tagged")
    if os.path.exists(done):
        return
    tmp = f"{pool}/tmp-tagged"
    os.makedirs(tmp, exist_ok=True)
    count = len([n for n in os.listdir(pool) if not n.startswith(".") and "." in n])

    def add(path, ext):
        nonlocal count
        if os.path.exists(path):
            shutil.copy(path, f"{pool}/{count:05d}.{ext}")
            count += 1

    cameras = [("Canon", "Canon EOS 80D"), ("NIKON CORPORATION", "NIKON D750"), ("Apple", "iPhone 12"),
               ("SONY", "ILCE-7M3"), ("FUJIFILM", "X-T3")]
    for i in range(24):
        make, model = cameras[i % len(cameras)]
        ext = "tif" if i % 6 == 5 else "jpg"
        out = f"{tmp}/cam{i}.{ext}"
        w, h = rnd.choice([(1024, 768), (1600, 1200), (800, 600)])
        quiet("convert", "-seed", str(100 + i), "-size", f"{w}x{h}", "plasma:fractal", "-quality", "88", out)
        # Several photos share a second, as bursts do.
        when = f"2019:07:{1 + i // 3:02d} 15:22:{i % 2 * 10:02d}"
        quiet("exiftool", "-q", "-overwrite_original", f"-Make={make}", f"-Model={model}",
              f"-DateTimeOriginal={when}", out)
        add(out, ext)
    ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    songs = [("Miles Davis", "Blue in Green"), ("Satie", "Gymnopédie No. 1"), ("Debussy", "Clair de lune"),
             ("Bach", "Air"), ("Someone", "Song with a / in it")]
    for i, (artist, title) in enumerate(songs):
        tone = ["-f", "lavfi", "-i", f"sine=frequency={220 + 50 * i}:duration={20 + 10 * i}"]
        tags = ["-metadata", f"artist={artist}", "-metadata", f"title={title}"]
        for ext, args in [("mp3", ["-id3v2_version", "3" if i % 2 else "4"]), ("flac", []),
                          ("ogg", ["-c:a", "libvorbis"]), ("m4a", ["-c:a", "aac"])]:
            out = f"{tmp}/s{i}.{ext}"
            quiet(*ff, *tone, *args, *tags, out)
            add(out, ext)
    for i in range(4):
        out = f"{tmp}/clip{i}.{'mov' if i % 2 else 'mp4'}"
        video = ["-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={4 + i}"]
        meta = ["-metadata", f"creation_time=2020-08-0{i + 1}T10:20:30Z"]
        if i < 2:
            meta += ["-metadata", f"title=Holiday clip {i}"]
        quiet(*ff, *video, "-c:v", "mpeg4", *meta, out)
        add(out, out.rsplit(".", 1)[1])
    for i, src in enumerate(system_files([(["/usr/share/doc"], ["*.pdf"])], 4)):
        out = f"{tmp}/t{i}.pdf"
        shutil.copy(src, out)
        quiet("exiftool", "-q", "-overwrite_original", f"-Title=Manual number {i}", out)
        add(out, "pdf")
    shutil.rmtree(tmp, ignore_errors=True)
    open(done, "w").close()


def write_image(path, manifest, pool, size):
    names = sorted(n for n in os.listdir(pool) if not n.startswith("."))
    blobs = {n: open(f"{pool}/{n}", "rb").read() for n in names}
    # Each file at least once, then a random choice until the image is full.
    order = names[:]
    rnd.shuffle(order)

    def leftover(n):
        other = blobs[rnd.choice(names)]
        if len(other) <= n:
            return (other * (n // max(len(other), 1) + 1))[:n]
        at = rnd.randrange(1, len(other) - n)
        return other[at:at + n]

    with open(path, "wb") as f, open(manifest, "w") as m:
        m.write("sector\tlength\tsha256\tformat\n")
        f.write(os.urandom(64 * SECTOR))
        pos = 64 * SECTOR
        i = 0
        while True:
            name = order[i] if i < len(order) else rnd.choice(names)
            i += 1
            data = blobs[name]
            slack = (-len(data)) % SECTOR
            gap = rnd.choice([0, 0, 0, 1, 2, 3]) and rnd.randint(1, 64) * SECTOR
            if pos + len(data) + slack + gap > size:
                break
            m.write(f"{pos // SECTOR}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}\t"
                    f"{name.rsplit('.', 1)[1]}\n")
            f.write(data)
            kind = rnd.randrange(3)
            f.write(bytes(slack) if kind == 0 else os.urandom(slack) if kind == 1 else leftover(slack))
            if gap:
                kind = rnd.randrange(3)
                f.write(bytes(gap) if kind == 0 else os.urandom(gap) if kind == 1 else leftover(gap))
            pos += len(data) + slack + gap
        f.write(os.urandom(size - pos))


def main():
    out = sys.argv[1]
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) << 20
    pool = os.path.join(out, "pool")
    make_pool(pool)
    add_tagged(pool)
    write_image(os.path.join(out, "real.img"), os.path.join(out, "real.tsv"), pool, size)


if __name__ == "__main__":
    main()
