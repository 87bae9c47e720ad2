// the drawing page script
