# Text output, the paint-box and image controls, layers, theme handles and
# the micro-tiles repaint optimiser of the raster graphics library.
