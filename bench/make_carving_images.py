#!/usr/bin/env python3
"""Makes the carving benchmark images.

  make_carving_images.py OUT_DIR [SIZE_MIB]

OUT_DIR/random.img  SIZE_MIB of random bytes (no file system, nothing to find)
OUT_DIR/files.img   SIZE_MIB of real files made by the tools that write them, each at a
                    sector-aligned offset, some back to back and some separated by up to 64
                    sectors; the rest of each last sector and the gap hold zeros, random bytes
                    or leftovers of another file
OUT_DIR/manifest.tsv  sector, length, sha256 and format of every file placed in files.img

The file pool is made once in OUT_DIR/pool and reused. Needs imagemagick, ffmpeg, sqlite3,
p7zip-full, gzip, xz-utils, bzip2, zstd, groff, exiftool and (for the office documents)
libreoffice.
"""
import hashlib
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import zipfile

SECTOR = 512


def run(*args):
    # The last argument is the file made; a pool cut short is completed, not made again.
    out = args[-1].split(":", 1)[-1]
    if os.path.exists(out):
        return
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pool(pool):
    os.makedirs(pool, exist_ok=True)
    done = os.path.join(pool, ".done")
    if os.path.exists(done):
        return
    rnd = random.Random(1)
    ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    # Pictures of several sizes: plasma fractals compress like photographs.
    for i in range(60):
        w, h = rnd.choice([(640, 480), (1024, 768), (1600, 1200), (2048, 1536), (320, 240)])
        run("convert", "-seed", str(i), "-size", f"{w}x{h}", "plasma:", "-quality",
            str(rnd.randint(70, 95)), f"{pool}/p{i}.jpg")
    for i in range(15):
        run("convert", "-seed", str(100 + i), "-size", "800x600", "plasma:", f"{pool}/p{i}.png")
        run("convert", "-seed", str(200 + i), "-size", "320x240", "plasma:", "-colors", "64",
            f"{pool}/p{i}.gif")
    for i in range(6):
        run("convert", "-seed", str(300 + i), "-size", "640x480", "plasma:", f"BMP3:{pool}/p{i}.bmp")
        run("convert", "-seed", str(400 + i), "-size", "640x480", "plasma:", f"{pool}/p{i}.tif")
    # Sound and video.
    for i in range(10):
        secs = rnd.randint(20, 120)
        run(*ff, "-f", "lavfi", "-i", f"sine=frequency={200 + 50 * i}:duration={secs}",
            "-c:a", "libmp3lame", "-b:a", "128k", f"{pool}/a{i}.mp3")
    for i in range(4):
        run(*ff, "-f", "lavfi", "-i", f"sine=frequency={300 + 70 * i}:duration=20", f"{pool}/a{i}.wav")
    for i, (ext, codec) in enumerate([("avi", "mjpeg"), ("mp4", "mpeg4"), ("mov", "mpeg4"),
                                      ("mkv", "mpeg4"), ("flv", "flv1"), ("mpg", "mpeg1video"),
                                      ("ts", "mpeg2video")] * 2):
        fmt = ["-f", "mpeg"] if ext == "mpg" else (["-f", "mpegts"] if ext == "ts" else [])
        run(*ff, "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={5 + 3 * i}",
            "-c:v", codec, "-q:v", "5", *fmt, f"{pool}/v{i}.{ext}")
    # Archives and databases.
    for i in range(12):
        with zipfile.ZipFile(f"{pool}/z{i}.zip", "w", zipfile.ZIP_DEFLATED) as z:
            for j in range(rnd.randint(2, 8)):
                z.writestr(f"dir/file{j}.txt", ("line %d of %d\n" % (j, i)) * rnd.randint(100, 20000))
                z.writestr(f"dir/blob{j}.bin", rnd.randbytes(rnd.randint(1000, 200000)))
    for i in range(6):
        src = f"{pool}/z{i}.zip"
        if not os.path.exists(f"{pool}/s{i}.7z"):
            subprocess.run(["7z", "a", "-bd", f"{pool}/s{i}.7z", src], check=True,
                           stdout=subprocess.DEVNULL)
        with open(src, "rb") as f, open(f"{pool}/g{i}.gz", "wb") as g:
            subprocess.run(["gzip", "-9", "-n", "-c"], stdin=f, stdout=g, check=True)
    for i in range(5):
        db = f"{pool}/d{i}.db"
        if os.path.exists(db):
            os.remove(db)
        with sqlite3.connect(db) as con:
            con.execute("CREATE TABLE t(a, b)")
            con.executemany("INSERT INTO t VALUES (?, ?)",
                            ((k, "x" * (k % 200)) for k in range(3000 * (i + 1))))
    # Office documents through LibreOffice, when it is there.
    if shutil.which("soffice"):
        tmp = f"{pool}/txt"
        os.makedirs(tmp, exist_ok=True)
        for i in range(8):
            with open(f"{tmp}/t{i}.txt", "w") as f:
                for k in range(200 * (i + 1)):
                    f.write(f"Paragraph {k} of document {i}: " + "lorem ipsum " * 10 + "\n")
        home = f"file://{pool}/lo"
        for target in ["pdf", "doc:MS Word 97", "docx", "rtf"]:
            subprocess.run(["soffice", f"-env:UserInstallation={home}", "--headless", "--convert-to", target,
                "--outdir", pool, *sorted(f"{tmp}/{n}" for n in os.listdir(tmp))], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp)
        shutil.rmtree(f"{pool}/lo", ignore_errors=True)
    open(done, "w").close()


def make_added_pool(pool):
    """Today's formats: WebP, HEIF, AVIF, camera raw, Ogg, FLAC, untagged MP3, text documents,
    xz, bzip2, tar and Zstandard. Made once, beside the first pool."""
    done = os.path.join(pool, ".done-added")
    if os.path.exists(done):
        return
    rnd = random.Random(2)
    ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    for i in range(10):
        w, h = rnd.choice([(640, 480), (1024, 768), (320, 240)])
        run("convert", "-seed", str(500 + i), "-size", f"{w}x{h}", "plasma:", "-quality",
            str(rnd.randint(60, 90)), f"{pool}/w{i}.webp")
    for i in range(4):
        run("convert", "-seed", str(520 + i), "-size", "640x480", "plasma:",
            "-define", "webp:lossless=true", f"{pool}/wl{i}.webp")
    for i in range(6):
        run("convert", "-seed", str(540 + i), "-size", "640x480", "plasma:", "-quality", "50",
            f"{pool}/h{i}.heic")
        run("convert", "-seed", str(560 + i), "-size", "640x480", "plasma:", "-quality", "50",
            f"{pool}/h{i}.avif")
    for i in range(8):
        secs = rnd.randint(10, 60)
        tone = ["-f", "lavfi", "-i", f"sine=frequency={150 + 40 * i}:duration={secs}"]
        run(*ff, *tone, "-c:a", "libvorbis", f"{pool}/o{i}.ogg")
        run(*ff, *tone, "-c:a", "flac", f"{pool}/f{i}.flac")
        run(*ff, *tone, "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
            "-write_id3v1", "0", f"{pool}/m{i}.mp3")
    for i in range(5):
        tone = ["-f", "lavfi", "-i", f"sine=frequency={700 + 50 * i}:duration={10 + 5 * i}"]
        run(*ff, *tone, "-c:a", "libopus", f"{pool}/o{i}.opus")
        run(*ff, *tone, "-c:a", "flac", "-f", "ogg", f"{pool}/o{i}.oga")
    # Text documents shipped by Debian packages, PostScript of manual pages.
    def found(pattern_dir, ext, count, min_bytes=2000):
        hits = []
        for root, _, files in os.walk(pattern_dir):
            for n in sorted(files):
                full = os.path.join(root, n)
                if n.endswith("." + ext) and os.path.isfile(full) and not os.path.islink(full) \
                        and os.path.getsize(full) >= min_bytes:
                    hits.append(full)
        rnd.shuffle(hits)
        return hits[:count]
    for i, src in enumerate(found("/usr/share/doc", "html", 25)):
        shutil.copyfile(src, f"{pool}/t{i}.html")
    for i, src in enumerate(found("/usr/share", "svg", 15)):
        shutil.copyfile(src, f"{pool}/t{i}.svg")
    for i, src in enumerate(found("/usr/share/mime", "xml", 5) + found("/usr/share/xml", "xml", 10)):
        shutil.copyfile(src, f"{pool}/t{i}.xml")
    pages = found("/usr/share/man/man1", "gz", 12)
    for i, src in enumerate(pages):
        out = f"{pool}/t{i}.ps"
        if not os.path.exists(out):
            subprocess.run(f"zcat {src} | groff -man -Tps > {out}", shell=True,
                           stderr=subprocess.DEVNULL)
    for i in range(4):
        run("convert", "-seed", str(580 + i), "-size", "200x150", "plasma:", f"eps2:{pool}/e{i}.eps")
    scripts = []
    for d in ["/usr/bin", "/usr/sbin"]:
        for n in sorted(os.listdir(d)):
            full = os.path.join(d, n)
            try:
                if os.path.isfile(full) and not os.path.islink(full) and \
                        2000 < os.path.getsize(full) < 200000:
                    with open(full, "rb") as f:
                        if f.read(3) == b"#!/":
                            scripts.append(full)
            except OSError:
                pass
    rnd.shuffle(scripts)
    for i, src in enumerate(scripts[:15]):
        shutil.copyfile(src, f"{pool}/s{i}.txt")
    # Compressed archives of documentation files.
    docs = sorted(os.path.join("/usr/share/doc", d) for d in os.listdir("/usr/share/doc"))
    rnd.shuffle(docs)
    for i in range(24):
        folders = docs[2 * i:2 * i + 2]
        tar = f"{pool}/k{i}.tar"
        if not os.path.exists(tar):
            subprocess.run(["tar", "-cf", tar, *folders], stderr=subprocess.DEVNULL)
        if i < 6:
            continue
        kind = ["xz", "bz2", "zst"][i % 3]
        out = f"{tar}.{kind}"
        tool = {"xz": ["xz", "-c"], "bz2": ["bzip2", "-c"], "zst": ["zstd", "-q", "-c"]}[kind]
        if not os.path.exists(out):
            with open(tar, "rb") as src, open(out, "wb") as dst:
                subprocess.run(tool, stdin=src, stdout=dst, check=True)
            os.remove(tar)
    # Camera raw: no package ships any; the test fixture script builds structurally real ones.
    here = os.path.dirname(os.path.realpath(__file__))
    raw = f"{pool}/raw"
    subprocess.run([f"{here}/../tests/fixtures/added_formats/make_samples.sh", raw],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for n in ["nikon.nef", "sony.arw", "pentax.pef", "camera.dng", "canon.cr2", "olympus.orf",
              "letter.rtf"]:
        if os.path.exists(f"{raw}/{n}"):
            shutil.copyfile(f"{raw}/{n}", f"{pool}/r-{n}")
    shutil.rmtree(raw, ignore_errors=True)
    open(done, "w").close()


def write_random(path, size):
    chunk = 64 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def write_files_image(path, manifest, pool, size):
    rnd = random.Random(7)
    names = sorted(n for n in os.listdir(pool) if not n.startswith(".") and os.path.isfile(f"{pool}/{n}"))
    blobs = {n: open(f"{pool}/{n}", "rb").read() for n in names}
    with open(path, "wb") as f, open(manifest, "w") as m:
        m.write("sector\tlength\tsha256\tformat\n")
        pos = 0
        f.write(os.urandom(64 * SECTOR))
        pos = 64 * SECTOR
        while True:
            name = rnd.choice(names)
            data = blobs[name]
            pad = (-len(data)) % SECTOR
            gap = rnd.choice([0, 0, rnd.randint(1, 64)]) * SECTOR
            if pos + len(data) + pad + gap > size:
                break
            ext = name.rsplit(".", 1)[1]
            m.write(f"{pos // SECTOR}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}\t{ext}\n")
            f.write(data)
            # The rest of the last sector and the gap: zeros, random bytes, or what a used card
            # holds there, the leftovers of another file (taken from its middle, so that no
            # header lies at a sector start).
            kind = rnd.choice(["zeros", "random", "leftovers"])
            if kind == "zeros":
                f.write(bytes(pad + gap))
            elif kind == "random":
                f.write(os.urandom(pad + gap))
            else:
                other = blobs[rnd.choice(names)]
                start = min(len(other) // 2 + 7, max(0, len(other) - pad - gap))
                tail = other[start:start + pad + gap]
                f.write(tail + os.urandom(pad + gap - len(tail)))
            pos += len(data) + pad + gap
        f.write(os.urandom(size - pos))


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) << 20 if len(sys.argv) > 2 else 1 << 30
    os.makedirs(out, exist_ok=True)
    make_pool(os.path.join(out, "pool"))
    make_added_pool(os.path.join(out, "pool"))
    write_random(os.path.join(out, "random.img"), size)
    write_files_image(os.path.join(out, "files.img"), os.path.join(out, "manifest.tsv"),
                      os.path.join(out, "pool"), size)


if __name__ == "__main__":
    main()
