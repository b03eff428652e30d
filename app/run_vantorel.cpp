// Entry point of the program (filled in by the start-up code).
