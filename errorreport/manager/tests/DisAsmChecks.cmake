# Independent checks of the disassembler (native tree).
