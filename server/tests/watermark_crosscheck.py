#!/usr/bin/python3
# A second writer of the generators' watermark, for checking conventions by hand: it uses
# OpenCV's cvtColor (BGR to YUV) and dct and pywt's Haar dwt2, so a mark it writes being
# read by the service shows that our U, LL scale and DCT agree with those libraries.
# Not run by the tests (CI has no OpenCV); Debian's python3-opencv and python3-pywt.
#
#   watermark_crosscheck.py IN.png OUT.png sdxl|sd1|sd2 bgr|rgb
#   server_watermark_rates --check OUT.png
import sys

import cv2
import numpy as np
import pywt

source, target, name, order = sys.argv[1:5]
if name == 'sdxl':
    bits = [int(b) for b in format(0xB3EC907BB19E, '048b')]
else:
    text = b'StableDiffusionV1' if name == 'sd1' else b'SDV2'
    bits = [int(b) for c in text for b in format(c, '08b')]

picture = cv2.imread(source)  # BGR
if order == 'rgb':  # the generator's code was handed RGB
    picture = picture[:, :, ::-1].copy()
height, width = picture.shape[:2]
yuv = cv2.cvtColor(picture, cv2.COLOR_BGR2YUV).astype(np.float64)
band, details = pywt.dwt2(yuv[:, :, 1], 'haar')
n = 0
for by in range(band.shape[0] // 4):
    for bx in range(band.shape[1] // 4):
        block = cv2.dct(band[4 * by:4 * by + 4, 4 * bx:4 * bx + 4].astype(np.float32))
        magnitudes = np.abs(block.flatten())
        magnitudes[0] = -1  # never the first (DC) term
        r, c = divmod(int(np.argmax(magnitudes)), 4)
        v = block[r, c]
        m = np.floor(abs(v) / 36) * 36 + (27 if bits[n % len(bits)] else 9)
        block[r, c] = m if v >= 0 else -m
        band[4 * by:4 * by + 4, 4 * bx:4 * bx + 4] = cv2.idct(block)
        n += 1
yuv[:, :, 1] = pywt.idwt2((band, details), 'haar')[:height, :width]
out = cv2.cvtColor(np.clip(np.round(yuv), 0, 255).astype(np.uint8), cv2.COLOR_YUV2BGR)
if order == 'rgb':
    out = out[:, :, ::-1]
cv2.imwrite(target, out)
