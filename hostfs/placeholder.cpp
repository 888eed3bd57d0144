// Host file exchange: names, import and write-back are added here.
