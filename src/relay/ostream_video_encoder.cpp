// H.264 encoder for the live picture.
